// The largest screen a host may announce, through the program's own back end and its real page:
// a scripted host signs the page's viewer in through the loopback test relay and sends one
// keyframe of 16384 × 16384 (1 GiB of pixels, a few megabytes on the wire). The program holds
// the picture once (the decoder's canvas) and the parts on their way, its web process the page's
// canvas and the copy WebKit paints from, and no more; the figures are printed beside the bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "codec/encoder.hpp"
#include "session/code.hpp"
#include "tests/app/page_driver.hpp"
#include "tests/app/page_text.hpp"
#include "tests/app/temp_dir.hpp"
#include "tests/support/process_lookup.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using velto_test::PageDriver;
using velto_test::processes_with;
using velto_test::quoted;
using velto_test::run_blocking;

constexpr std::uint32_t kSide = 16384;
constexpr std::uint32_t kTile = 64;
constexpr std::uint64_t kPicture = std::uint64_t{kSide} * kSide * 4;
// The flat colour of every tile, as the page reads it back (0xRRGGBB).
constexpr std::uint8_t kRed = 0x3c, kGreen = 0x8a, kBlue = 0x5e;

// The keyframe: every 64 × 64 tile carries the same flat colour.
proto::messages::Frame largest_keyframe() {
    std::vector<std::uint8_t> flat(std::size_t{kTile} * kTile * 4);
    for (std::size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = kRed;
        flat[i + 1] = kGreen;
        flat[i + 2] = kBlue;
        flat[i + 3] = 255;
    }
    codec::Encoder encoder;
    auto one = encoder.encode(kTile, kTile, flat, true);
    proto::messages::Frame frame{1, kSide, kSide, true, {}};
    if (!one || !*one || (*one)->tiles.size() != 1) return frame;
    for (std::uint32_t y = 0; y < kSide; y += kTile) {
        for (std::uint32_t x = 0; x < kSide; x += kTile) {
            frame.tiles.push_back({x, y, kTile, kTile, (*one)->tiles[0].data});
        }
    }
    return frame;
}

// A line of /proc/PID/status in bytes ("VmHWM", "VmRSS"); 0 when it cannot be read.
std::uint64_t memory_line(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

// Starts the peak of `pid` afresh from what it holds now.
void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

TEST(LargestKeyframe, NeitherTheProgramNorItsPageMakesFurtherCopiesOfThePicture) {
    velto_test::OwnDisplay display;
    ASSERT_FALSE(display.display().empty());
    velto_test::TempDir home;
    velto_test::TestRelay relay{runtime::executor()};
    const auto code = session::code::Code::generate();
    auto registered = run_blocking(velto_test::ScriptedHost::register_at(relay.address(), code));
    ASSERT_TRUE(registered) << registered.error();
    velto_test::ScriptedHost host = std::move(*registered);

    const std::string home_entry = "HOME=" + home.path().string();
    PageDriver page(velto_test::PageOptions{
        .env = {home_entry, "HOSTNAME=Page host"}, .real = true, .display = display.display()});
    ASSERT_TRUE(page.ready()) << page.program().errors();
    page.eval("localStorage.setItem('relay', " + quoted(relay.address()) + "); return null;");

    auto accepting = runtime::spawn_task(host.accept());
    ASSERT_TRUE(page.type_into("#remote-id", std::to_string(host.id())));
    ASSERT_TRUE(page.type_into("#remote-secret", code.display()));
    ASSERT_TRUE(page.click("#connect-button"));
    auto accepted = run_blocking(accepting.join());
    ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error() : "aborted");
    velto_test::HostLink link = std::move(**accepted);
    ASSERT_TRUE(page.wait_until("return !document.getElementById('viewer').hidden;"));

    const pid_t program = page.program().pid();
    std::optional<pid_t> web;
    for (const pid_t pid : processes_with(home_entry)) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("WebKitWebProces")) web = pid;
    }
    ASSERT_TRUE(web) << "no web process with " << home_entry;
    reset_peak(program);
    reset_peak(*web);
    const std::uint64_t program_before = memory_line(program, "VmRSS");
    const std::uint64_t web_before = memory_line(*web, "VmRSS");

    const proto::messages::Frame keyframe = largest_keyframe();
    ASSERT_EQ(keyframe.tiles.size(), std::size_t{kSide / kTile} * (kSide / kTile));
    ASSERT_TRUE(run_blocking(link.sender.send(keyframe)).has_value());
    // The last part holds the bottom right corner.
    const std::string corner = std::to_string(kSide - 1);
    ASSERT_TRUE(
        page.wait_until("const c = document.getElementById('screen');\n"
                        "if (c.width !== " +
                        std::to_string(kSide) +
                        ") return false;\n"
                        "const d = c.getContext('2d').getImageData(" +
                        corner + ", " + corner +
                        ", 1, 1).data;\n"
                        "return d[0] === " +
                        std::to_string(kRed) + " && d[1] === " + std::to_string(kGreen) +
                        " && d[2] === " + std::to_string(kBlue) + ";"));

    const std::uint64_t program_peak = memory_line(program, "VmHWM") - program_before;
    const std::uint64_t web_peak = memory_line(*web, "VmHWM") - web_before;
    const auto times = [](std::uint64_t bytes) {
        return static_cast<double>(bytes) / static_cast<double>(kPicture);
    };
    std::printf("16384 x 16384 keyframe: program's peak %.2f x the picture, web process's %.2f x\n",
                times(program_peak), times(web_peak));
    // The program: the decoder's canvas and the parts on their way.
    EXPECT_LE(program_peak, kPicture + kPicture / 4);
    // The web process: the page's canvas, and the copy of it WebKit paints the window from.
    EXPECT_LE(web_peak, 2 * kPicture + kPicture / 10);

    ASSERT_TRUE(page.eval("return invoke('disconnect').then(() => true);").get<bool>());
    EXPECT_TRUE(page.wait_until("return document.getElementById('viewer').hidden;"));
}

}  // namespace
