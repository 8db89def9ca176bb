/*
 * Starts the processes an acceptance test needs and gives it two views of the outcome: what the
 * page reports through scripts run in it, and what the X server holds. Screen and Relay each
 * launch a child and read its output until a line yields the display number or listening address,
 * which stays empty if none comes. Instance takes the display string from a Screen, so that Screen
 * must be built first. ProbeWindow has its own X connection, and its input events are read only
 * when typed() or clicks() is called.
 */
#include "tests/acceptance/stage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/relay_program.hpp"

namespace velto_test::stage {

namespace fs = std::filesystem;
using nlohmann::json;

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable array. path_
    // keeps its own copy of the result after the array is gone.
    char pattern[] = "/tmp/velto-acceptance.XXXXXX";
    path_ = mkdtemp(pattern);
}

TempDir::~TempDir() {
    // The error_code overload reports filesystem errors without throwing; an exception leaving a
    // destructor would terminate the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

Screen::Screen()
    : xvfb_("/usr/bin/Xvfb",
            {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "+extension", "RANDR", "-screen",
             "0", std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"}) {
    // With -displayfd 1, Xvfb picks a free display and prints its number on standard output, so a
    // line "99" becomes ":99". The empty check is needed because find_first_not_of returns npos
    // for an empty line too.
    const auto number = xvfb_.wait_line([](const std::string& line) {
        return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    });
    if (number) display_ = ":" + *number;
}

bool Screen::stop() {
    kill(xvfb_.pid(), SIGTERM);
    // Any result of zero or more counts as success, so a nonzero exit status still passes;
    // Relay::stop returns the number itself.
    return xvfb_.wait_exit() >= 0;
}

// Port 0 lets the system choose a free port, so the address can only be learnt from the relay's
// output. state_ is declared before relay_, so the directory exists when the arguments are built
// and is removed only after the relay object is destroyed.
Relay::Relay()
    : relay_(VELTO_RELAY_PROGRAM, {"--listen", "127.0.0.1:0", "--state", state_.path().string()},
             {"NO_COLOR=1"}) {
    const auto line = relay_.wait_line(
        [](const std::string& l) { return velto_test::listening_address(l).has_value(); });
    if (line) address_ = *velto_test::listening_address(*line);
}

int Relay::stop() {
    kill(relay_.pid(), SIGTERM);
    return relay_.wait_exit();
}

Instance::Instance(std::string name, const Screen& screen, const std::string& bus,
                   const std::vector<std::string>& desktop)
    : name_(std::move(name)) {
    const fs::path& h = home();
    std::vector<std::string> env{"HOME=" + h.string(),
                                 "XDG_DATA_HOME=" + (h / ".local/share").string(),
                                 "XDG_CONFIG_HOME=" + (h / ".config").string(),
                                 "XDG_CACHE_HOME=" + (h / ".cache").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus,
                                 "HOSTNAME=computer-" + name_,
                                 "NO_COLOR=1"};
    env.insert(env.end(), desktop.begin(), desktop.end());
    // Built in the body because the environment has to be assembled first. page_ is declared after
    // home_, so the driver is destroyed before its home directory is removed.
    page_ = std::make_unique<PageDriver>(
        PageOptions{.env = std::move(env), .real = true, .display = screen.display()});
}

void Instance::screenshot(const std::string& dir, const std::string& step) {
    page_->save(dir, "acceptance-" + step + "-" + name_);
}

bool dialog_open(PageDriver& page, const std::string& id) {
    return page.wait_until("return document.getElementById(" + quoted(id) + ").open;");
}

// The page's "settings" for the relay: the address lives in the page's local storage.
void use_relay(PageDriver& page, const std::string& address) {
    // Reading the value back through the page's own relay() shows that the page uses the stored
    // address, not merely that storage accepted it.
    EXPECT_EQ(page.eval("localStorage.setItem('relay', " + quoted(address) + "); return relay();"),
              address);
}

// The ID and code the sharing page shows once the relay has answered.
std::pair<std::string, std::string> credentials(PageDriver& page) {
    // The dash is the placeholder for a value not yet received, and both fields must have lost it.
    // A timeout records a failure but does not stop here, so the pair is still returned.
    EXPECT_TRUE(
        page.wait_until("return document.getElementById('my-id').textContent !== '—' && "
                        "document.getElementById('my-code').textContent !== '—';"));
    return {text(page, "my-id"), text(page, "my-code")};
}

// The pixel the page's canvas holds at (x, y), 0xRRGGBB.
std::uint32_t canvas_pixel(PageDriver& page, int x, int y) {
    const json value = page.eval(
        "const c = document.getElementById('screen');\n"
        "if (c.width === 0) return -1;\n"
        "const d = c.getContext('2d').getImageData(" +
        std::to_string(x) + ", " + std::to_string(y) +
        ", 1, 1).data;\n"
        "return (d[0] << 16) | (d[1] << 8) | d[2];");
    // The script's -1 for a canvas without a picture converts to 0xFFFFFFFF, the same value as
    // ~0u. No 24-bit colour can equal it.
    return value.is_number_integer() ? value.get<std::uint32_t>() : ~0u;
}

// Shows the viewer's bar (the pointer near the window's top) and keeps it (the pointer on it).
bool reveal_bar(PageDriver& page) {
    const auto at = page.centre("#viewer-bar");
    if (!at) return false;
    page.pointer(at->first, at->second);
    // The class alone is not enough: waiting for a computed opacity of 1 also covers a bar that is
    // still fading in.
    return page.wait_until(
        "return !document.getElementById('viewer-bar').classList.contains('hidden') && "
        "getComputedStyle(document.getElementById('viewer-bar')).opacity === '1';");
}

// Canvas sizes must be nonzero, which canvas_view checks. For a 960x600 box at (0, 0) and a
// 1920x1080 canvas, scale is min(0.5, 0.556) = 0.5, the picture is 540 high and shown_top is 30.
// Remote pixel (100, 100) then lands at (49.75, 79.75), rounded to (50, 80).
std::pair<int, int> CanvasView::window_point(double x, double y) const {
    // object-fit: contain — the canvas is scaled evenly and centred in its box.
    const double scale = std::min(width / canvas_width, height / canvas_height);
    const double shown_left = left + (width - canvas_width * scale) / 2;
    const double shown_top = top + (height - canvas_height * scale) / 2;
    // Adding 0.5 aims at the centre of the remote pixel; subtracting 0.5 turns the scaled position
    // back into a pixel index before rounding.
    return {static_cast<int>(std::lround(shown_left + (x + 0.5) * scale - 0.5)),
            static_cast<int>(std::lround(shown_top + (y + 0.5) * scale - 0.5))};
}

std::optional<CanvasView> canvas_view(PageDriver& page) {
    const json box = page.eval(
        "const c = document.getElementById('screen');\n"
        "const r = c.getBoundingClientRect();\n"
        "return c.width > 0 && c.height > 0 && r.width > 0 ? {left: r.left, top: r.top, "
        "width: r.width, height: r.height, cw: c.width, ch: c.height} : null;");
    // The script answers null while the canvas has no size or its box has no width, so
    // window_point never divides by zero on a returned view.
    if (!box.is_object()) return std::nullopt;
    return CanvasView{box["left"].get<double>(),  box["top"].get<double>(),
                      box["width"].get<double>(), box["height"].get<double>(),
                      box["cw"].get<int>(),       box["ch"].get<int>()};
}

std::vector<std::uint32_t> canvas_samples(PageDriver& page, int step) {
    // Points are taken row by row in the same order as root_samples, so equal-sized pictures can
    // be compared index by index. step must be positive or the script's loops never end. padStart
    // keeps each pixel at six digits, blue being "0000ff", so the joined string needs no
    // separators.
    const json hex = page.eval(
        "const c = document.getElementById('screen');\n"
        "if (c.width === 0 || c.height === 0) return '';\n"
        "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;\n"
        "const step = " +
        std::to_string(step) +
        ";\n"
        "const out = [];\n"
        "for (let y = step >> 1; y < c.height; y += step) {\n"
        "  for (let x = step >> 1; x < c.width; x += step) {\n"
        "    const i = (y * c.width + x) * 4;\n"
        "    out.push(((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]).toString(16).padStart(6, '0'));\n"
        "  }\n"
        "}\n"
        "return out.join('');");
    std::vector<std::uint32_t> samples;
    if (!hex.is_string()) return samples;
    const std::string text = hex.get<std::string>();
    // "0000ffff0000" splits into 0x0000ff and 0xff0000. An empty string gives no samples.
    for (std::size_t i = 0; i + 6 <= text.size(); i += 6) {
        samples.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(i, 6), nullptr, 16)));
    }
    return samples;
}

std::vector<std::uint32_t> root_samples(X& x, int step) {
    const auto rgb = x.rgb(x.root(), kScreenWidth, kScreenHeight);
    std::vector<std::uint32_t> samples;
    if (rgb.empty()) return samples;
    // With step 40 the points run from 20 to 1900 across and 20 to 1060 down: 48 columns by 27
    // rows, 1296 samples.
    for (int y = step / 2; y < kScreenHeight; y += step) {
        for (int px = step / 2; px < kScreenWidth; px += step) {
            // Three bytes per pixel with no row padding: point (20, 20) starts at (20 * 1920 + 20)
            // * 3 = 115260.
            const std::size_t i = (static_cast<std::size_t>(y) * kScreenWidth + px) * 3;
            samples.push_back(std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 |
                              rgb[i + 2]);
        }
    }
    return samples;
}

std::uint32_t pixel(X& x, xcb_window_t window, int at_x, int at_y) {
    const auto rgb = x.rgb(window, at_x, at_y, 1, 1);
    // A failed read gives ~0u, which cannot be mistaken for a colour.
    if (rgb.size() < 3) return ~0u;
    return std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
}

ProbeWindow::ProbeWindow(const std::string& display, X::Geometry at, std::uint32_t colour)
    : c_(xcb_connect(display.c_str(), nullptr)) {
    // xcb_connect returns an object even on failure, so the error state is what counts. window_
    // stays XCB_NONE then, and the destructor only disconnects.
    if (!ok()) return;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    window_ = xcb_generate_id(c_);
    // Placed where the test says, over everything, with no window manager to ask.
    const std::uint32_t values[] = {colour, 1,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS};
    // X reads the values in ascending order of the mask bits: background, override-redirect (the
    // 1), event mask. Reordering the array would silently swap their meanings.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root,
                      static_cast<std::int16_t>(at.x), static_cast<std::int16_t>(at.y),
                      static_cast<std::uint16_t>(at.width), static_cast<std::uint16_t>(at.height),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window_);

    // Both ends of the key code range count, hence the + 1: 8 to 255 is 248 codes.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    if (map != nullptr) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        // The symbols point into the reply, so they are copied before it is freed. Without a reply
        // per_ stays 0 and drain() records no text.
        keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
        per_ = map->keysyms_per_keycode;
        first_code_ = setup->min_keycode;
    }
    free(map);
    // A round trip: the window is mapped and painted once this returns.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

ProbeWindow::~ProbeWindow() {
    if (ok() && window_ != XCB_NONE) {
        xcb_destroy_window(c_, window_);
        // Requests are buffered; the flush sends the destroy before the connection closes.
        xcb_flush(c_);
    }
    xcb_disconnect(c_);
}

bool ProbeWindow::ok() const {
    return xcb_connection_has_error(c_) == 0;
}

void ProbeWindow::fill(std::uint32_t colour) {
    xcb_change_window_attributes(c_, window_, XCB_CW_BACK_PIXEL, &colour);
    // A new background colour does not repaint by itself. Clearing with zero width and height
    // covers the whole window, and the round trip after it means the server has handled both
    // requests on return.
    xcb_clear_area(c_, 0, window_, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void ProbeWindow::focus() {
    // X accepts focus only for a viewable window, which the constructor's mapping provides. After
    // the round trip, key presses sent by other clients find the focus already moved.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void ProbeWindow::drain() {
    // Polling takes what has arrived and never waits, so a caller expecting input must ask
    // repeatedly.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        // The top bit marks events sent by another client with SendEvent; masking it treats them
        // like real ones.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
            const int column = (key->state & XCB_MOD_MASK_SHIFT) != 0 ? 1 : 0;
            // Each key code owns per_ consecutive symbols. With first_code_ 8 and per_ 7, code 38
            // with Shift reads index (38 - 8) * 7 + 1 = 211.
            const std::size_t i =
                static_cast<std::size_t>(key->detail - first_code_) * per_ + column;
            // The per_ > column test stops a one-column map from yielding the next key's symbol
            // for a shifted press.
            const std::uint32_t sym = per_ > column && i < keysyms_.size() ? keysyms_[i] : 0;
            // Symbols from 0x20 to 0x7e equal their ASCII codes; others, such as Return, are
            // dropped.
            if (sym >= 0x20 && sym <= 0x7e) typed_.push_back(static_cast<char>(sym));
        } else if (type == XCB_BUTTON_PRESS) {
            const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
            if (press->detail == 1) clicks_.emplace_back(press->root_x, press->root_y);
        }
        free(event);
    }
}

std::string ProbeWindow::typed() {
    // Returns everything typed since construction, not just the new part. Clicks drained along the
    // way are kept for clicks().
    drain();
    return typed_;
}

std::vector<std::pair<int, int>> ProbeWindow::clicks() {
    drain();
    return clicks_;
}

}  // namespace velto_test::stage
