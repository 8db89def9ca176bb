/*
 * Gives capture tests a controlled X11 screen through three independent helpers. `TestMonitors`
 * turns names into atoms, sends RandR requests and remembers in `added_` what its destructor has
 * to delete. `draw_pattern` uploads the colours of `pattern_pixel` to the root window in strips,
 * so a test can compute the expected colour of a pixel from its position alone.
 * `PrivateXServer::start` spawns Xvfb, learns the display number through a pipe and ties the
 * process to the returned object's lifetime.
 */
#include "tests/capture/x11_desk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <utility>

// POSIX leaves this declaration to the program; it is used to pass the test's environment on to
// Xvfb.
extern char** environ;

namespace capture::testing {

namespace {

std::expected<void, std::string> failure(std::string text) {
    return std::unexpected(text);
}

}  // namespace

std::expected<TestMonitors, std::string> TestMonitors::open() {
    auto display = x11::open_display();
    if (!display) return std::unexpected(display.error());
    return TestMonitors(std::move(*display));
}

TestMonitors::~TestMonitors() {
    if (!display_.connection) return;
    // Walks a copy because `remove` erases from `added_`. Errors are dropped, as a destructor has
    // no way to return them.
    for (const std::string& name : std::vector(added_)) (void)remove(name);
}

// RandR identifies monitors by atom. The 0 is `only_if_exists`, so a name the server has not seen
// yet gets a new atom instead of none.
std::expected<xcb_atom_t, std::string> TestMonitors::atom(const std::string& name) const {
    xcb_connection_t* c = connection();
    auto reply =
        x11::wait(c, xcb_intern_atom_reply,
                  xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    if (!reply) return std::unexpected(reply.error());
    return (*reply)->atom;
}

std::expected<void, std::string> TestMonitors::add(const std::string& name, bool primary,
                                                   std::int16_t x, std::int16_t y,
                                                   std::uint16_t width, std::uint16_t height) {
    auto name_atom = atom(name);
    if (!name_atom) return failure(name_atom.error());
    xcb_connection_t* c = connection();
    // libxcb's own RRSetMonitor encoder lays the monitor out wrongly, so the request is built here
    // by hand: a window, then MONITORINFO (name, primary, automatic, output count, x, y, width,
    // height, width and height in millimetres) with no outputs.
    struct Header {
        // `xcb_send_request` fills in the opcodes and the length, which counts 4-byte units: 8 for
        // the 32 bytes sent here.
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        std::uint16_t length = 0;
        std::uint32_t window = 0;
    } header{.window = root()};
    struct Info {
        std::uint32_t name;
        std::uint8_t primary;
        std::uint8_t automatic;
        std::uint16_t outputs;
        std::int16_t x;
        std::int16_t y;
        std::uint16_t width;
        std::uint16_t height;
        std::uint32_t width_mm;
        std::uint32_t height_mm;
    } info{*name_atom,
           static_cast<std::uint8_t>(primary ? 1 : 0),
           0,
           0,
           x,
           y,
           width,
           height,
           static_cast<std::uint32_t>(width) / 4,
           static_cast<std::uint32_t>(height) / 4};
    // The structs are sent as raw bytes, so they must have exactly the wire size, with no padding
    // added by the compiler.
    static_assert(sizeof(Header) == 8 && sizeof(Info) == 24);
    xcb_protocol_request_t request{.count = 2, .ext = &xcb_randr_id, .opcode = 43, .isvoid = 1};
    // `xcb_send_request` uses the two entries before the pointer it is given, so the data starts
    // at index 2 and `count` covers only the header and the info.
    std::array<iovec, 4> parts{};
    parts[2] = iovec{&header, sizeof header};
    parts[3] = iovec{&info, sizeof info};
    const unsigned sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts.data() + 2, &request);
    auto checked = x11::check(c, xcb_void_cookie_t{sequence});
    if (!checked) return checked;
    // Recorded only after the server accepted it, so the destructor does not delete a monitor of
    // the same name that was already there when this request was refused.
    if (std::find(added_.begin(), added_.end(), name) == added_.end()) added_.push_back(name);
    return {};
}

std::expected<void, std::string> TestMonitors::remove(const std::string& name) {
    auto name_atom = atom(name);
    if (!name_atom) return failure(name_atom.error());
    // The name is forgotten before the server answers, so the destructor does not retry a refused
    // deletion. If the atom lookup fails, the name stays listed.
    std::erase(added_, name);
    xcb_connection_t* c = connection();
    return x11::check(c, xcb_randr_delete_monitor_checked(c, root(), *name_atom));
}

// The casts keep the low 8 bits: (300, 2) gives red 902 mod 256 = 134, green 10 + 1 = 11 and blue
// 302 + 64 = 366 mod 256 = 110. Red and blue repeat every 256 columns, and `x >> 8` in green tells
// those repeats apart.
std::array<std::uint8_t, 4> pattern_pixel(std::int32_t x, std::int32_t y) {
    return {static_cast<std::uint8_t>(x * 3 + y), static_cast<std::uint8_t>(y * 5 + (x >> 8)),
            static_cast<std::uint8_t>((x ^ y) + 0x40), 255};
}

std::expected<void, std::string> draw_pattern(xcb_connection_t* connection, xcb_window_t root,
                                              std::int16_t x, std::int16_t y, std::uint16_t width,
                                              std::uint16_t height) {
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    auto made = x11::check(connection, xcb_create_gc_checked(connection, gc, root, 0, nullptr));
    if (!made) return made;
    // Strips of rows keep every request well below the server's request size limit.
    constexpr std::uint16_t strip = 32;
    std::vector<std::uint8_t> bytes;
    // The last strip takes what is left: a height of 100 gives strips at 0, 32, 64 and 96, the
    // last with 4 rows. At a width of 1920, a full strip holds 245760 bytes.
    for (std::uint16_t top = 0; top < height; top += strip) {
        const std::uint16_t rows = std::min<std::uint16_t>(strip, height - top);
        bytes.assign(std::size_t{width} * rows * 4, 0);
        for (std::uint16_t row = 0; row < rows; ++row) {
            for (std::uint16_t column = 0; column < width; ++column) {
                // Uses desktop coordinates and not ones relative to the rectangle, so rectangles
                // drawn separately join into one picture.
                const auto rgba = pattern_pixel(x + column, y + top + row);
                std::uint8_t* out = &bytes[(std::size_t{row} * width + column) * 4];
                out[0] = rgba[2];
                out[1] = rgba[1];
                out[2] = rgba[0];
                out[3] = 0;
            }
        }
        auto put = x11::check(
            connection,
            xcb_put_image_checked(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, gc, width, rows, x,
                                  static_cast<std::int16_t>(y + top), 0, 24,
                                  static_cast<std::uint32_t>(bytes.size()), bytes.data()));
        if (!put) return put;
    }
    xcb_free_gc(connection, gc);
    xcb_flush(connection);
    return {};
}

std::expected<PrivateXServer, std::string> PrivateXServer::start(std::vector<std::string> arguments,
                                                                 int width, int height) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    // Xvfb writes its display number to this descriptor once it accepts connections.
    const int write_fd = fcntl(pipe_fds[1], F_DUPFD, 10);
    close(pipe_fds[1]);
    std::vector<std::string> args = {
        "Xvfb",      "-displayfd", std::to_string(write_fd),
        "-nolisten", "tcp",        "-noreset",
        "-screen",   "0",          fmt::format("{}x{}x24", width, height)};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // `argv` points into the strings of `args`, so `args` must not change from here until the
    // spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, the read below sees end of file if Xvfb exits early;
    // otherwise it would block forever.
    close(write_fd);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return std::unexpected("cannot start Xvfb");
    }
    // Takes ownership of the process before the read, so the error return below also stops and
    // reaps it.
    PrivateXServer server(pid, "");
    std::string number;
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(pipe_fds[0]);
    if (number.empty()) return std::unexpected("Xvfb did not start");
    server.display_ = ":" + number;
    return server;
}

// Leaves -1 behind so that the moved-from object does not stop the server the new one now owns.
PrivateXServer::PrivateXServer(PrivateXServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

PrivateXServer::~PrivateXServer() {
    // Zero or a negative id would make `kill` signal a whole group of processes.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child, so no zombie remains and the server has exited before the test goes on.
    waitpid(pid_, &status, 0);
}

}  // namespace capture::testing
