// Viewing another computer through the page against the program's own back end: the page program
// on an X server of the test's own connects through the loopback test relay to a real host
// service of this process, which shares a second X server of the test's own (two monitors side
// by side, coloured windows, a window that records the keys and buttons it receives) with the
// system screen source and input sink. What the canvas shows is compared with that server's own
// pixels, and what is clicked and typed on the canvas is checked at that server.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/sharing.hpp"
#include "peer/service.hpp"
#include "proto/id.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "session/secret.hpp"
#include "tests/app/page_driver.hpp"
#include "tests/app/page_text.hpp"
#include "tests/input/x11_probe.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peer::service::HostEvent;
using velto_test::hidden;
using velto_test::OwnDisplay;
using velto_test::PageDriver;
using velto_test::quoted;
using velto_test::text;
using velto_test::wait_hidden;
using velto_test::wait_text;

const std::string kOutput = VELTO_TEST_OUTPUT_DIR;

// The remote screen: two monitors of 800 × 600 side by side.
constexpr int kMonitor = 800;
constexpr int kHeight = 600;
const char* const kPassword = "kalici parola 42";
const char* const kRemoteName = "Uzak makine";

// Windows of one colour each on an X server, kept while this lives.
class Scenery {
  public:
    explicit Scenery(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        EXPECT_EQ(xcb_connection_has_error(c_), 0) << display;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~Scenery() { xcb_disconnect(c_); }
    Scenery(const Scenery&) = delete;
    Scenery& operator=(const Scenery&) = delete;

    void add(int x, int y, int width, int height, std::uint32_t rgb) {
        const xcb_window_t window = xcb_generate_id(c_);
        const std::uint32_t values[] = {rgb, 1};  // background pixel, override-redirect
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen_->root,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window);
        xcb_flush(c_);
    }

  private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_ = nullptr;
};

// The host service as the sharing command starts it, with the system devices of this process's
// DISPLAY, and the handles the application would keep.
class RemoteHost {
  public:
    RemoteHost(const std::string& relay, bool view_only,
               std::optional<session::secret::PasswordKey> password)
        : key_(relay::DeviceKey::generate()) {
        auto [stop_tx, stop_rx] = runtime::watch(false);
        auto [password_tx, password_rx] = runtime::watch(peer::service::PasswordSlot(password));
        auto [link_tx, link_rx] =
            runtime::watch(peer::service::AccountLink(peer::service::AccountLink::Unlinked{}));
        auto [event_tx, event_rx] = runtime::channel<HostEvent>(peer::service::EVENT_CAPACITY);
        stop_.emplace(std::move(stop_tx));
        password_.emplace(std::move(password_tx));
        link_.emplace(std::move(link_tx));
        events_.emplace(std::move(event_rx));
        peer::service::HostServiceConfig config{
            .relay = relay,
            .device_key = key_,
            .device_name = kRemoteName,
            .fps = 20,
            .view_only = view_only,
            .ask_approval = true,
        };
        auto factory = std::make_shared<const peer::service::OpenDevices>(
            [] { return velto_remote::open_system_devices(); });
        peer::service::HostControl control{std::move(stop_rx), end_, std::move(password_rx),
                                           std::move(link_rx)};
        service_.emplace(runtime::spawn_task(peer::service::run_host_service(
            std::move(config), std::move(factory), std::move(event_tx), std::move(control))));
    }
    ~RemoteHost() {
        stop_->send(true);
        auto task = std::move(*service_);
        (void)velto_test::run_blocking(runtime::timeout(20s, task.join()));
    }
    RemoteHost(const RemoteHost&) = delete;
    RemoteHost& operator=(const RemoteHost&) = delete;

    // The ID as a person reads it off the host's screen (the last Online event).
    std::string id() const { return proto::id::format_id(id_); }
    const std::string& code() const { return code_; }

    // The next event other than a new code (whose text is kept); nothing after 20 s.
    std::optional<HostEvent> next() {
        for (;;) {
            auto event = velto_test::run_blocking(runtime::timeout(20s, events_->recv()));
            if (!event || !*event) return std::nullopt;
            if (const auto* code = std::get_if<HostEvent::Code>(&**event)) {
                code_ = code->text;
                continue;
            }
            if (const auto* online = std::get_if<HostEvent::Online>(&**event)) id_ = online->id;
            return std::move(**event);
        }
    }

    // Skips events until one of type E; nothing when none comes.
    template <class E>
    std::optional<E> next_of() {
        while (auto event = next()) {
            if (auto* wanted = std::get_if<E>(&*event)) return std::move(*wanted);
        }
        return std::nullopt;
    }

  private:
    relay::DeviceKey key_;
    std::optional<runtime::WatchSender<bool>> stop_;
    std::optional<runtime::WatchSender<peer::service::PasswordSlot>> password_;
    std::optional<runtime::WatchSender<peer::service::AccountLink>> link_;
    std::shared_ptr<runtime::Notify> end_ = runtime::Notify::create();
    std::optional<runtime::Receiver<HostEvent>> events_;
    std::optional<runtime::Task<std::expected<void, peer::PeerError>>> service_;
    std::string code_;
    std::uint32_t id_ = 0;
};

// Every 4th pixel of every 4th row of the canvas as packed RGB, once it is `width` × `height`.
constexpr int kStep = 4;
std::optional<std::vector<std::uint8_t>> canvas_samples(PageDriver& page, int width, int height) {
    const json samples = page.eval(
        "const c = document.getElementById('screen');\n"
        "if (c.width !== " +
        std::to_string(width) + " || c.height !== " + std::to_string(height) +
        ") return null;\n"
        "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;\n"
        "const out = [];\n"
        "for (let y = 0; y < c.height; y += " +
        std::to_string(kStep) +
        ") {\n"
        "  for (let x = 0; x < c.width; x += " +
        std::to_string(kStep) +
        ") {\n"
        "    const i = (y * c.width + x) * 4;\n"
        "    out.push(d[i], d[i + 1], d[i + 2]);\n"
        "  }\n"
        "}\n"
        "return out;");
    if (!samples.is_array()) return std::nullopt;
    return samples.get<std::vector<std::uint8_t>>();
}

// Sampled pixels of the canvas that differ from the remote screen's at `left` (the monitor's
// offset); -1 while the canvas has another size.
long differing(PageDriver& page, velto_test::X& remote, int left, int screen_width) {
    const auto canvas = canvas_samples(page, kMonitor, kHeight);
    if (!canvas) return -1;
    const auto screen = remote.rgb(remote.root(), screen_width, kHeight);
    long differ = 0;
    std::size_t at = 0;
    for (int y = 0; y < kHeight; y += kStep) {
        for (int x = 0; x < kMonitor; x += kStep, at += 3) {
            const std::size_t s = (static_cast<std::size_t>(y) * screen_width + left + x) * 3;
            if (canvas->at(at) != screen[s] || canvas->at(at + 1) != screen[s + 1] ||
                canvas->at(at + 2) != screen[s + 2]) {
                ++differ;
            }
        }
    }
    return differ;
}

// Waits until the canvas shows the remote monitor at `left` pixel for pixel.
bool canvas_matches(PageDriver& page, velto_test::X& remote, int left, int screen_width) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    long last = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        last = differing(page, remote, left, screen_width);
        if (last == 0) return true;
        std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the canvas does not show the monitor at x " << left << ": " << last
                  << " sampled pixels differ (-1: another size)";
    return false;
}

// The page and the remote computer, each on an X server of the test's own.
class RealViewing : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(home.display().empty());
        ASSERT_FALSE(remote.display().empty());
        ASSERT_TRUE(remote.set_monitors({kMonitor, kMonitor}));
        // The host's screen source and input sink open the display DISPLAY names.
        setenv("DISPLAY", remote.display().c_str(), 1);
        remote_x.emplace(remote.display());
        scenery.emplace(remote.display());
        // Left monitor: red and green blocks; right monitor: blue and yellow ones.
        scenery->add(40, 40, 300, 200, 0xd03030);
        scenery->add(420, 320, 340, 240, 0x30a040);
        scenery->add(kMonitor + 60, 60, 500, 300, 0x3050d0);
        scenery->add(kMonitor + 100, 400, 200, 150, 0xe0c020);
    }

    void start_page(std::vector<std::string> env = {"HOSTNAME=Page host"}) {
        page.emplace(velto_test::PageOptions{
            .env = std::move(env), .real = true, .display = home.display()});
        ASSERT_TRUE(page->ready()) << page->program().errors();
        page->eval("localStorage.setItem('relay', " + quoted(relay.address()) + "); return null;");
    }

    // Types the ID and code (or password) into the connect form.
    void fill_form(const std::string& id, const std::string& secret, bool password) {
        ASSERT_TRUE(page->type_into("#remote-id", id));
        if (password) {
            ASSERT_TRUE(page->click("input[name=auth-mode][value=password] + span"));
            ASSERT_TRUE(
                page->wait_until("return document.getElementById('remote-secret').type "
                                 "=== 'password';"));
        }
        ASSERT_TRUE(page->type_into("#remote-secret", secret));
    }

    // Waits until the viewer shows with the remote screen's first monitor.
    void wait_viewing() {
        ASSERT_TRUE(page->wait_until("return !document.getElementById('viewer').hidden;"));
        ASSERT_TRUE(canvas_matches(*page, *remote_x, 0, 2 * kMonitor));
    }

    // Types the host's ID and the code it shows (split as a person reads it) and connects.
    void ask_with_code(RemoteHost& host) {
        std::string code = host.code();
        code.insert(4, "-");
        ASSERT_NO_FATAL_FAILURE(fill_form(host.id(), code, false));
        ASSERT_TRUE(page->click("#connect-button"));
    }

    // Connects with the code and has the host's user approve: the viewer shows.
    void connect_with_code(RemoteHost& host) {
        ASSERT_NO_FATAL_FAILURE(ask_with_code(host));
        auto ask = host.next_of<HostEvent::Ask>();
        ASSERT_TRUE(ask);
        (void)ask->reply.send(true);
        ASSERT_TRUE(host.next_of<HostEvent::Started>()) << text(*page, "connect-error");
        ASSERT_NO_FATAL_FAILURE(wait_viewing());
    }

    // Leaves the viewer through the bar's button, which shows again near the top.
    void disconnect() {
        const auto canvas = page->centre("#screen");
        ASSERT_TRUE(canvas);
        page->pointer(canvas->first, 10);
        ASSERT_TRUE(page->click("#disconnect"));
        ASSERT_TRUE(page->wait_until("return document.getElementById('viewer').hidden;"));
    }

    // The point of the window where remote monitor point (x, y) is drawn.
    std::pair<int, int> on_canvas(int x, int y) {
        const json box = page->eval(
            "const r = document.getElementById('screen').getBoundingClientRect();"
            "return {left: r.left, top: r.top, width: r.width, height: r.height};");
        return {static_cast<int>(box["left"].get<double>() +
                                 (x + 0.5) * box["width"].get<double>() / kMonitor),
                static_cast<int>(box["top"].get<double>() +
                                 (y + 0.5) * box["height"].get<double>() / kHeight)};
    }

    OwnDisplay home{1280, 800};
    OwnDisplay remote{2 * kMonitor, kHeight};
    std::optional<velto_test::X> remote_x;
    std::optional<Scenery> scenery;
    velto_test::TestRelay relay{runtime::executor()};
    std::optional<PageDriver> page;
};

TEST_F(RealViewing, ConnectsWithTheCodeViewsControlsSwitchesMonitorAndDisconnects) {
    RemoteHost host(relay.address(), /*view_only=*/true, std::nullopt);
    ASSERT_TRUE(host.next_of<HostEvent::Online>());
    // The window that receives what is typed, in the left monitor's free corner.
    auto probe = input::testing::Probe::open(420, 40, 340, 200);
    ASSERT_TRUE(probe.has_value()) << probe.error();
    ASSERT_NO_FATAL_FAILURE(start_page());

    // A person types the ID and code the host shows and connects; the host's user approves.
    ASSERT_NO_FATAL_FAILURE(connect_with_code(host));
    EXPECT_EQ(page->calls("connect").size(), 1u);
    const auto call = page->calls("connect").front();
    EXPECT_EQ(call.args["id"], host.id());
    EXPECT_EQ(call.args["mode"], "code");
    EXPECT_EQ(call.args["relay"], relay.address());
    velto_test::wait_text_like(*page, "remote-name", "^" + std::string(kRemoteName) + " · .+");
    page->save(kOutput, "real-viewer-monitor-1");

    // View only: control is asked for from the bar's menu and granted on the host.
    EXPECT_FALSE(hidden(*page, "view-only-badge"));
    const auto top = page->centre("#screen");
    ASSERT_TRUE(top);
    page->pointer(top->first, 10);
    ASSERT_TRUE(page->click("#permission-menu summary"));
    ASSERT_TRUE(page->click("#permission-control"));
    auto asked = host.next_of<HostEvent::AskPermission>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->permission, proto::messages::PermissionKind::Control);
    (void)asked->reply.send(true);
    wait_text(*page, "permission-control-state", "Var");
    EXPECT_TRUE(wait_hidden(*page, "view-only-badge", true));
    ASSERT_TRUE(page->click("#permission-menu summary"));

    // A click on the canvas lands on the same point of the remote screen, and typed keys reach
    // the remote window that has the focus.
    const auto [x, y] = on_canvas(600, 150);
    page->pointer(x, y);
    page->button(true);
    page->button(false);
    ASSERT_TRUE(page->type("velto"));
    std::vector<xcb_keysym_t> typed;
    std::vector<std::uint8_t> buttons;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (typed.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        for (const auto& press : probe->presses()) {
            if (press.type == XCB_BUTTON_PRESS) {
                buttons.push_back(press.detail);
            } else {
                typed.push_back(probe->typed(press));
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(buttons, std::vector<std::uint8_t>{1});
    EXPECT_EQ(typed,
              (std::vector<xcb_keysym_t>{XKB_KEY_v, XKB_KEY_e, XKB_KEY_l, XKB_KEY_t, XKB_KEY_o}));
    const auto pointer = probe->pointer();
    EXPECT_NEAR(pointer.x, 600, 2);
    EXPECT_NEAR(pointer.y, 150, 2);

    // The second monitor, chosen from the bar's list.
    page->pointer(top->first, 10);
    ASSERT_FALSE(hidden(*page, "monitor"));
    EXPECT_EQ(page->eval("return document.getElementById('monitor').options.length;"), 2);
    ASSERT_TRUE(page->click("#monitor"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(page->key(0xff54));  // Down
    ASSERT_TRUE(page->key(velto_test::keys::kReturn));
    const auto selected = page->wait_call("select_monitor");
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->args["index"], 1);
    ASSERT_TRUE(canvas_matches(*page, *remote_x, kMonitor, 2 * kMonitor));

    // The list is legible on the dark bar: its face is not the light theme's white.
    page->pointer(top->first, 10);
    const json box = page->eval(
        "const r = document.getElementById('monitor').getBoundingClientRect();"
        "return {x: Math.ceil(r.left), y: Math.ceil(r.top), w: Math.floor(r.width),"
        " h: Math.floor(r.height)};");
    const auto shot = page->save(kOutput, "real-viewer-monitor-2");
    const int width = page->geometry().width;
    std::size_t white = 0;
    std::size_t all = 0;
    for (int row = box["y"].get<int>(); row < box["y"].get<int>() + box["h"].get<int>(); ++row) {
        for (int col = box["x"].get<int>(); col < box["x"].get<int>() + box["w"].get<int>();
             ++col, ++all) {
            const std::size_t at = (static_cast<std::size_t>(row) * width + col) * 3;
            if (shot.at(at) >= 0xf0 && shot.at(at + 1) >= 0xf0 && shot.at(at + 2) >= 0xf0) ++white;
        }
    }
    EXPECT_GT(all, 0u);
    EXPECT_LT(white * 5, all) << white << " of " << all << " pixels of the list are white";

    ASSERT_NO_FATAL_FAILURE(disconnect());
    ASSERT_TRUE(page->wait_call("disconnect"));
    const auto ended = host.next_of<HostEvent::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "ViewerLeft(\"closed by viewer\")");
    wait_text(*page, "connect-error", "Bağlantı kapatıldı.");
    EXPECT_EQ(page->violations(), json::array());
}

// A key code that the X server at `display` gives no symbol, read from xmodmap's table.
std::optional<int> spare_keycode(const std::string& display) {
    velto_test::ChildProcess table("/usr/bin/xmodmap", {"-display", display, "-pke"});
    if (table.wait_exit() != 0) return std::nullopt;
    table.wait_line([](const std::string&) { return false; });  // all output read
    for (const std::string& line : table.lines()) {
        // "keycode  93 =" with nothing after the sign.
        const auto sign = line.find('=');
        if (!line.starts_with("keycode") || sign == std::string::npos ||
            line.find_first_not_of(' ', sign + 1) != std::string::npos) {
            continue;
        }
        const int code = std::atoi(line.c_str() + 7);
        if (code > 8) return code;
    }
    return std::nullopt;
}

// Gives key code `code` of the X server at `display` the symbol `keysym` (an X keysym name), as a
// tool that types characters missing from the layout does for a moment.
bool bind_key(const std::string& display, int code, const std::string& keysym) {
    velto_test::ChildProcess xmodmap(
        "/usr/bin/xmodmap",
        {"-display", display, "-e", "keycode " + std::to_string(code) + " = " + keysym});
    return xmodmap.wait_exit() == 0;
}

// The key records the page sent, in order.
std::vector<json> key_records(PageDriver& page) {
    std::vector<json> found;
    for (const auto& call : page.calls("send_input")) {
        if (call.args["event"]["type"] == "key") found.push_back(call.args["event"]);
    }
    return found;
}

json key(const std::string& text, bool down) {
    return {{"type", "key"}, {"key", text}, {"down", down}};
}

// Waits until the page has sent `count` key records and the host's X server holds no key down.
bool nothing_held(PageDriver& page, input::testing::Probe& probe, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (key_records(page).size() >= count && probe.keys_down().empty()) return true;
        std::this_thread::sleep_for(50ms);
    }
    std::string held;
    for (const auto code : probe.keys_down()) held += " " + std::to_string(code);
    ADD_FAILURE() << "keys held at the host:" << held
                  << "; records: " << json(key_records(page)).dump();
    return false;
}

TEST_F(RealViewing, AReleaseCarriesItsPressTextSoNoKeyStaysHeldAtTheHost) {
    RemoteHost host(relay.address(), /*view_only=*/false, std::nullopt);
    ASSERT_TRUE(host.next_of<HostEvent::Online>());
    auto probe = input::testing::Probe::open(420, 40, 340, 200);
    ASSERT_TRUE(probe.has_value()) << probe.error();
    ASSERT_NO_FATAL_FAILURE(start_page());
    ASSERT_NO_FATAL_FAILURE(connect_with_code(host));
    ASSERT_TRUE(page->wait_until("return document.activeElement.id === 'screen';"));
    ASSERT_TRUE(probe->keys_down().empty());

    // A character missing from the layout, typed through a key code bound to it for the press
    // only: the release comes with the symbol the code has by then.
    const auto spare = spare_keycode(home.display());
    ASSERT_TRUE(spare);
    ASSERT_TRUE(bind_key(home.display(), *spare, "gbreve"));
    ASSERT_TRUE(page->key_state(XKB_KEY_gbreve, true));
    ASSERT_TRUE(
        page->wait_until("return heldKeys.size === 1 && [...heldKeys.values()][0] === 'ğ';"));
    ASSERT_TRUE(bind_key(home.display(), *spare, "scaron"));
    ASSERT_TRUE(page->key_state(XKB_KEY_scaron, false));
    ASSERT_TRUE(nothing_held(*page, *probe, 2));
    EXPECT_EQ(key_records(*page), (std::vector<json>{key("ğ", true), key("ğ", false)}));

    // Shift let go before the letter: the letter's release is still the capital its press sent.
    ASSERT_TRUE(page->key_state(XKB_KEY_Shift_L, true));
    ASSERT_TRUE(page->key_state(XKB_KEY_a, true));
    ASSERT_TRUE(page->wait_until("return [...heldKeys.values()].includes('A');"));
    ASSERT_TRUE(page->key_state(XKB_KEY_Shift_L, false));
    ASSERT_TRUE(page->key_state(XKB_KEY_a, false));
    ASSERT_TRUE(nothing_held(*page, *probe, 6));
    EXPECT_EQ(key_records(*page),
              (std::vector<json>{key("ğ", true), key("ğ", false), key("Shift", true),
                                 key("A", true), key("Shift", false), key("A", false)}));
}

// Presses Tab until the element with this id has the focus; false after `most` presses.
bool tab_to(PageDriver& page, const std::string& id, int most = 12) {
    const std::string focused = "return document.activeElement?.id === " + quoted(id) + ";";
    for (int i = 0; i < most; ++i) {
        if (page.eval(focused) == true) return true;
        if (!page.key(velto_test::keys::kTab)) return false;
        page.settle();
    }
    return page.wait_until(focused);
}

// Types `text` into the focused field `id` until it holds exactly that: on a loaded machine the
// web view can miss a key of a fast burst, and a code one character short fails the sign-in.
bool type_field(PageDriver& page, const std::string& id, const std::string& text) {
    const std::string field = "document.getElementById(" + quoted(id) + ")";
    for (int attempt = 0; attempt < 3; ++attempt) {
        page.eval(field + ".value = ''; return null;");
        if (!page.type(text)) return false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (page.eval("return " + field + ".value;") == text) return true;
            std::this_thread::sleep_for(50ms);
        }
    }
    ADD_FAILURE() << id << " holds " << page.eval("return " + field + ".value;") << ", not "
                  << text;
    return false;
}

TEST_F(RealViewing, AKeyboardOnlyViewerLeavesThroughTheBarAndTheHostSeesNoneOfItsKeys) {
    RemoteHost host(relay.address(), /*view_only=*/false, std::nullopt);
    ASSERT_TRUE(host.next_of<HostEvent::Online>());
    // The remote window with the keyboard focus: every key the host types lands here.
    auto probe = input::testing::Probe::open(420, 40, 340, 200);
    ASSERT_TRUE(probe.has_value()) << probe.error();
    ASSERT_NO_FATAL_FAILURE(start_page());
    // The pointer rests on the brand and is not used again.
    page->pointer(60, 20);
    ASSERT_TRUE(page->wait_until("return document.hasFocus();"));

    // The ID and code typed, Enter connects; the host's user lets the viewer in.
    ASSERT_TRUE(tab_to(*page, "remote-id"));
    ASSERT_TRUE(type_field(*page, "remote-id", host.id()));
    ASSERT_TRUE(tab_to(*page, "remote-secret"));
    std::string code = host.code();
    code.insert(4, "-");
    ASSERT_TRUE(type_field(*page, "remote-secret", code));
    ASSERT_TRUE(page->key(velto_test::keys::kReturn));
    auto ask = host.next_of<HostEvent::Ask>();
    ASSERT_TRUE(ask) << text(*page, "connect-error");
    (void)ask->reply.send(true);
    ASSERT_TRUE(host.next_of<HostEvent::Started>()) << text(*page, "connect-error");
    ASSERT_NO_FATAL_FAILURE(wait_viewing());
    ASSERT_TRUE(page->wait_until("return document.activeElement.id === 'screen';"));

    // Typed on the remote screen: the host types it.
    ASSERT_TRUE(page->type("ab"));
    std::vector<xcb_keysym_t> typed;
    const auto typed_at_host = [&] {
        for (const auto& press : probe->presses()) {
            if (press.type == XCB_KEY_PRESS) typed.push_back(probe->typed(press));
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (typed.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        typed_at_host();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(typed, (std::vector<xcb_keysym_t>{XKB_KEY_a, XKB_KEY_b}));

    // Ctrl+Alt+Home takes the keyboard to the bar; Tab walks it, Enter on "Bağlantıyı kes".
    ASSERT_TRUE(page->key_state(XKB_KEY_Control_L, true));
    ASSERT_TRUE(page->key_state(XKB_KEY_Alt_L, true));
    ASSERT_TRUE(page->key(XKB_KEY_Home));
    ASSERT_TRUE(page->key_state(XKB_KEY_Alt_L, false));
    ASSERT_TRUE(page->key_state(XKB_KEY_Control_L, false));
    ASSERT_TRUE(page->wait_until("return document.activeElement.closest('#viewer-bar') !== null;"));
    page->save(kOutput, "real-keyboard-bar");
    ASSERT_TRUE(tab_to(*page, "disconnect"));
    ASSERT_TRUE(page->key(velto_test::keys::kReturn));
    const auto ended = host.next_of<HostEvent::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "ViewerLeft(\"closed by viewer\")");
    ASSERT_TRUE(page->wait_until("return document.getElementById('viewer').hidden;"));
    EXPECT_TRUE(page->wait_until("return document.activeElement.id === 'remote-id';"));

    // The host's X server saw the two letters and nothing else: no key of the chord, of the
    // bar or of the Enter that ended it, and nothing held.
    typed_at_host();
    EXPECT_EQ(typed, (std::vector<xcb_keysym_t>{XKB_KEY_a, XKB_KEY_b}));
    EXPECT_TRUE(probe->keys_down().empty());
    EXPECT_EQ(key_records(*page), (std::vector<json>{key("a", true), key("a", false),
                                                     key("b", true), key("b", false)}));
}

TEST_F(RealViewing, ClicksAndReturnWhileAConnectCallRunsStartNoSecondCall) {
    // A slow relay keeps the sign-in, and with it the connect call, running for seconds.
    velto_test::RelayFaults slow;
    slow.latency = 1500ms;
    relay.set_faults(slow);
    RemoteHost host(relay.address(), /*view_only=*/false, std::nullopt);
    ASSERT_TRUE(host.next_of<HostEvent::Online>());
    ASSERT_NO_FATAL_FAILURE(start_page());
    ASSERT_NO_FATAL_FAILURE(ask_with_code(host));
    ASSERT_TRUE(page->wait_call("connect"));
    EXPECT_EQ(page->eval("return document.getElementById('connect-button').disabled;"), true);
    ASSERT_TRUE(page->click("#connect-button"));
    ASSERT_TRUE(page->click("#remote-id"));
    ASSERT_TRUE(page->key(velto_test::keys::kReturn));
    // Still running when the extra attempts were made.
    EXPECT_EQ(page->eval("return document.getElementById('connect-button').disabled;"), true);
    auto ask = host.next_of<HostEvent::Ask>();
    ASSERT_TRUE(ask);
    (void)ask->reply.send(true);
    ASSERT_TRUE(host.next_of<HostEvent::Started>()) << text(*page, "connect-error");
    ASSERT_NO_FATAL_FAILURE(wait_viewing());
    EXPECT_EQ(page->calls("connect").size(), 1u);
    EXPECT_EQ(text(*page, "connect-error"), "");
}

// The computer list, with a secret store of the test's own for the saved password.
class RealLists : public RealViewing {
  protected:
    // The program goes before its secret store.
    void TearDown() override { page.reset(); }

    // A host that takes the saved password without asking, once it is online, and the page.
    void start_password_host_and_page() {
        ASSERT_TRUE(keyring.ready()) << keyring.failure();
        const auto password = session::secret::Password::create(kPassword);
        ASSERT_TRUE(password);
        remote_host.emplace(relay.address(), /*view_only=*/false,
                            session::secret::PasswordKey::create(*password));
        ASSERT_TRUE(remote_host->next_of<HostEvent::Online>());
        ASSERT_NO_FATAL_FAILURE(start_page(keyring.environment({"HOSTNAME=Page host"})));
    }

    const velto_test::PrivateKeyring keyring;
    std::optional<RemoteHost> remote_host;
};

TEST_F(RealLists, ASavedPasswordConnectsFromTheListWhichIsFavouritedRenamedAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(start_password_host_and_page());
    RemoteHost& host = *remote_host;

    // The first time with the password typed and remembered: no approval on the host.
    ASSERT_NO_FATAL_FAILURE(fill_form(host.id(), kPassword, true));
    ASSERT_TRUE(page->click("#remember"));
    ASSERT_TRUE(page->click("#connect-button"));
    const auto started = host.next_of<HostEvent::Started>();
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->password);
    ASSERT_NO_FATAL_FAILURE(wait_viewing());
    const auto first = page->calls("connect").front();
    EXPECT_EQ(first.args["mode"], "password");
    EXPECT_EQ(first.args["remember"], true);
    ASSERT_NO_FATAL_FAILURE(disconnect());
    ASSERT_TRUE(host.next_of<HostEvent::Ended>());

    // A remembered computer is a favourite, under the name the host gave, with its password.
    const std::string row = "#favorites li";
    ASSERT_TRUE(
        page->wait_until("return document.querySelectorAll('#favorites li').length === 1;"));
    EXPECT_EQ(page->eval("return document.querySelector('" + row + " .title').textContent;"),
              kRemoteName);
    EXPECT_EQ(page->eval("return document.querySelector('" + row +
                         " small').textContent.endsWith('parola kayıtlı');"),
              true);
    page->save(kOutput, "real-lists-favourite");

    // Picked from the list, it connects with the saved password alone.
    ASSERT_TRUE(page->click(row + " .pick"));
    const auto again = host.next_of<HostEvent::Started>();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->password);
    ASSERT_NO_FATAL_FAILURE(wait_viewing());
    ASSERT_EQ(page->calls("connect").size(), 2u);
    const auto saved = page->calls("connect").back();
    EXPECT_EQ(saved.args["mode"], "password");
    EXPECT_EQ(saved.args["secret"], "");
    ASSERT_NO_FATAL_FAILURE(disconnect());
    ASSERT_TRUE(host.next_of<HostEvent::Ended>());

    // Renamed: the favourite shows the new name.
    ASSERT_TRUE(page->click(row + " button[title='Ad ver']"));
    ASSERT_TRUE(page->wait_until("return document.getElementById('rename').open;"));
    ASSERT_TRUE(page->type_into("#rename-input", "Ofis"));
    ASSERT_TRUE(page->click("#rename button[value=ok]"));
    ASSERT_TRUE(page->wait_call("set_nickname"));
    ASSERT_TRUE(page->wait_until("return document.querySelector('" + row +
                                 " .title')?.textContent === 'Ofis';"));

    // No longer a favourite: it moves to the recent connections, and its saved password goes.
    ASSERT_TRUE(page->click(row + " button[title='Favorilerden çıkar']"));
    ASSERT_TRUE(
        page->wait_until("return document.querySelectorAll('#recents li').length === 1 && "
                         "document.getElementById('favorites-block').hidden;"));
    EXPECT_EQ(page->eval("return document.querySelector('#recents li small')"
                         ".textContent.includes('parola kayıtlı');"),
              false);
    EXPECT_EQ(page->eval("return document.querySelector(\"#recents li button[title='Kayıtlı "
                         "parolayı unut']\") === null;"),
              true);
    // A favourite again, then removed: both lists are empty and hidden.
    ASSERT_TRUE(page->click("#recents li button[title='Favorilere ekle']"));
    ASSERT_TRUE(
        page->wait_until("return document.querySelectorAll('#favorites li').length === 1;"));
    ASSERT_TRUE(page->click(row + " button[title='Listeden kaldır']"));
    ASSERT_TRUE(
        page->wait_until("return document.getElementById('favorites-block').hidden && "
                         "document.getElementById('recents-block').hidden;"));
    EXPECT_EQ(page->eval("return await invoke('list_computers');"), json::array());
    EXPECT_EQ(page->violations(), json::array());
}

}  // namespace

// ---- The soak: many sessions through the page, memory recorded ----

// Resident memory in KiB of `pid` (0 when it has gone).
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// The program's children and their children (the web view's processes).
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> found;
    std::vector<pid_t> open{pid};
    while (!open.empty()) {
        const pid_t at = open.back();
        open.pop_back();
        std::ifstream children("/proc/" + std::to_string(at) + "/task/" + std::to_string(at) +
                               "/children");
        pid_t child = 0;
        while (children >> child) {
            found.push_back(child);
            open.push_back(child);
        }
    }
    return found;
}

std::string command_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Connects from the saved favourite and disconnects, again and again, VELTO_SOAK_CYCLES times
// (300 by default), writing the memory of the program, its web processes and this process (the
// host) to soak-memory.csv in the output directory. Hours long, so only run when asked for:
//   scripts/with-desktop build/default/tests/app/app_real_viewing_page_test
//     --gtest_also_run_disabled_tests --gtest_filter='*Soak*'
TEST_F(RealLists, DISABLED_SoakConnectsAndDisconnectsThroughThePage) {
    const char* const asked = std::getenv("VELTO_SOAK_CYCLES");
    const int cycles = asked != nullptr ? std::atoi(asked) : 300;
    ASSERT_NO_FATAL_FAILURE(start_password_host_and_page());
    RemoteHost& host = *remote_host;
    const pid_t program = page->program().pid();

    ASSERT_NO_FATAL_FAILURE(fill_form(host.id(), kPassword, true));
    ASSERT_TRUE(page->click("#remember"));
    ASSERT_TRUE(page->click("#connect-button"));
    ASSERT_TRUE(host.next_of<HostEvent::Started>());
    ASSERT_NO_FATAL_FAILURE(wait_viewing());
    ASSERT_NO_FATAL_FAILURE(disconnect());
    ASSERT_TRUE(host.next_of<HostEvent::Ended>());
    ASSERT_TRUE(
        page->wait_until("return document.querySelectorAll('#favorites li').length === 1;"));

    std::ofstream memory(kOutput + "/soak-memory.csv");
    memory << "cycle,program_kib,web_kib,network_kib,test_kib\n";
    const auto record = [&](int cycle) {
        long web = 0;
        long network = 0;
        for (const pid_t child : descendants(program)) {
            const std::string name = command_name(child);
            if (name.starts_with("WebKitWebProces")) web += resident_kib(child);
            if (name.starts_with("WebKitNetworkPr")) network += resident_kib(child);
        }
        memory << cycle << ',' << resident_kib(program) << ',' << web << ',' << network << ','
               << resident_kib(getpid()) << std::endl;
    };
    record(0);
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(page->click("#favorites li .pick")) << page->program().errors();
        ASSERT_TRUE(host.next_of<HostEvent::Started>()) << page->program().errors();
        ASSERT_TRUE(
            page->wait_until("return !document.getElementById('viewer').hidden && "
                             "document.getElementById('screen').width === " +
                             std::to_string(kMonitor) + ";"))
            << page->program().errors();
        // Every tenth session is checked pixel for pixel; the others leave as soon as they show.
        if (cycle % 10 == 0) {
            ASSERT_TRUE(canvas_matches(*page, *remote_x, 0, 2 * kMonitor));
        }
        ASSERT_NO_FATAL_FAILURE(disconnect()) << page->program().errors();
        ASSERT_TRUE(host.next_of<HostEvent::Ended>()) << page->program().errors();
        if (cycle % 10 == 0 || cycle == cycles) record(cycle);
    }
    EXPECT_EQ(page->violations(), json::array());
}
