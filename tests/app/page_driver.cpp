/*
 * Runs the page program as a child process and operates it from a test: requests go to its
 * standard input as JSON lines, replies come back as tagged output lines, and mouse and keys go
 * through the X server to its window. The constructor must have found the window and seen the page
 * ready before the other methods are of use. Scripts run through eval under increasing numbers,
 * and the waiting methods repeat a check until kPatience has passed. Problems are reported as test
 * failures and the caller gets null, false or an empty result. OwnDisplay starts a separate X
 * server whose display name can be given to a driver.
 */
#include "tests/app/page_driver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace velto_test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

json parse_tagged(const std::string& line, std::string_view tag) {
    // Skips the tag and the one space after it: for "EVAL {...}" parsing starts at offset 5. With
    // exceptions off, malformed text gives a discarded value instead of a throw.
    return json::parse(line.substr(tag.size() + 1), nullptr, false);
}

}  // namespace

PageDriver::PageDriver(PageOptions options)
    : x_(options.display.empty() ? X() : X(options.display)) {
    std::vector<std::string> env = std::move(options.env);
    if (options.dark) {
        env.emplace_back("GTK_THEME=Adwaita:dark");
    }
    if (!options.display.empty()) {
        // The first entry of a name wins, and a whole environment may have come in `env`.
        std::erase_if(env, [](const std::string& entry) {
            // Entries already present would win over those appended below, and the program would
            // open on another display than the one x_ talks to.
            return entry.starts_with("DISPLAY=") || entry.starts_with("GDK_BACKEND=");
        });
        env.push_back("DISPLAY=" + options.display);
        env.emplace_back("GDK_BACKEND=x11");
    }
    std::vector<std::string> args;
    if (options.real) {
        args.emplace_back("real");
    }
    program_ = std::make_unique<ChildProcess>(VELTO_PAGE_APP, std::move(args), env);
    if (!x_.ok()) {
        ADD_FAILURE() << "no X display";
        return;
    }
    // The window is looked up by process ID, so windows of other programs on the same display are
    // not taken for it.
    window_ = x_.window_of(program_->pid());
    if (window_ == XCB_NONE) {
        ADD_FAILURE() << "the page program shows no window; stderr:\n" << program_->errors();
        return;
    }
    x_.focus(window_);
    // A loaded document is not enough: the page's own `start` function and the injected probe must
    // exist too. The destructor relies on this result.
    ready_ = wait_until(
        "return document.readyState === 'complete' && typeof start === 'function' && "
        "window.__veltoProbe !== undefined;");
}

PageDriver::~PageDriver() {
    // Only a page that became ready is closed through its window and waited for. Otherwise the
    // child is left to the destructor of program_.
    if (window_ != XCB_NONE && ready_) {
        x_.close_window(window_);
        program_->wait_exit();
    }
}

void PageDriver::send(const json& request) {
    if (!program_->write_line(request.dump())) {
        ADD_FAILURE() << "the page program does not read its input";
    }
}

json PageDriver::eval(const std::string& body) {
    const int id = ++next_eval_;
    send({{"op", "eval"}, {"id", id}, {"body", body}});
    // The trailing comma keeps script 1 from taking the line of script 12.
    const std::string prefix = "EVAL {\"id\":" + std::to_string(id) + ",";
    const auto line =
        program_->wait_line([&](const std::string& l) { return l.starts_with(prefix); });
    if (!line) {
        ADD_FAILURE() << "no answer to the script:\n"
                      << body << "\nstderr:\n"
                      << program_->errors();
        // This becomes a JSON null, not a null pointer, so a caller's comparison with true is
        // simply false.
        return nullptr;
    }
    json result = parse_tagged(*line, "EVAL");
    if (result.contains("err")) {
        ADD_FAILURE() << "the script failed: " << result["err"] << "\n" << body;
        return nullptr;
    }
    return result["ok"];
}

bool PageDriver::wait_until(const std::string& body) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
        // Only a JSON true counts; 1 or a non-empty string does not, so the body must return a
        // real boolean. The do loop tries at least once, whatever the deadline.
        if (eval(body) == true) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "never became true:\n" << body;
    return false;
}

json PageDriver::violations() {
    return eval("return Array.from(window.__veltoProbe.violations);");
}

void PageDriver::settle() {
    // A frame callback runs before its frame is painted, so waiting for a second one puts a paint
    // in between. The sleep then gives the display time to show it.
    eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));");
    std::this_thread::sleep_for(150ms);
}

std::optional<std::pair<int, int>> PageDriver::centre(const std::string& selector) {
    // Dumping the selector as JSON makes it a quoted script string: input[name="a"] arrives with
    // its inner quotes escaped. An element without width or height counts as not visible, and
    // "nearest" does not scroll one that is already in view.
    const std::string where = "const e = document.querySelector(" + json(selector).dump() +
                              ");\n"
                              "if (e === null) return null;\n"
                              "e.scrollIntoView({block: 'nearest'});\n"
                              "const r = e.getBoundingClientRect();\n"
                              "return r.width > 0 && r.height > 0 ? "
                              "{x: r.left + r.width / 2, y: r.top + r.height / 2} : null;";
    // What an earlier action changes may still be on its way: wait for the element to show.
    json box = eval(where);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!box.is_object() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        box = eval(where);
    }
    if (!box.is_object()) {
        ADD_FAILURE() << "nothing visible at " << selector;
        return std::nullopt;
    }
    // Halves round away from zero: left 10 and width 25 give 22.5, so x is 23.
    return std::pair{static_cast<int>(std::lround(box["x"].get<double>())),
                     static_cast<int>(std::lround(box["y"].get<double>()))};
}

void PageDriver::pointer(int x, int y) {
    // Turns page coordinates into screen ones, which holds while the page fills the window from
    // its top left corner. With the window at (100, 50), the point (20, 30) becomes (120, 80). The
    // position is asked for anew, so a moved window is still hit.
    const X::Geometry at = x_.geometry(window_);
    x_.pointer(at.x + x, at.y + y);
    std::this_thread::sleep_for(30ms);
}

void PageDriver::button(bool down) {
    x_.button(down);
    std::this_thread::sleep_for(30ms);
}

bool PageDriver::key_state(std::uint32_t keysym, bool down) {
    const bool sent = x_.key_state(keysym, down);
    EXPECT_TRUE(sent) << "no unshifted key for keysym " << keysym;
    return sent;
}

void PageDriver::focus_away() {
    // With the focus set to none, X discards key events until a new focus is set.
    x_.focus(XCB_NONE);
    std::this_thread::sleep_for(30ms);
}

void PageDriver::focus_back() {
    x_.focus(window_);
    std::this_thread::sleep_for(30ms);
}

// True means the events were sent, not that the page has handled them; a caller that depends on
// the effect has to wait for it, as type_into does.
bool PageDriver::click(const std::string& selector) {
    const auto at = centre(selector);
    if (!at) return false;
    pointer(at->first, at->second);
    button(true);
    button(false);
    return true;
}

bool PageDriver::type(const std::string& text) {
    const bool typed = x_.type(text);
    EXPECT_TRUE(typed) << "cannot type " << text;
    return typed;
}

bool PageDriver::key(std::uint32_t keysym) {
    const bool pressed = x_.key(keysym);
    EXPECT_TRUE(pressed) << "no key for keysym " << keysym;
    return pressed;
}

bool PageDriver::type_into(const std::string& selector, const std::string& text) {
    const std::string field = "document.querySelector(" + json(selector).dump() + ")";
    // The window passes keys to the page at once, but a click only after the page has taken
    // the pointer's move: on a loaded machine keys typed straight after the click reach the
    // element focused before it. So the click is waited for, in the page, before typing.
    eval(
        "window.__veltoMouseUp = false;\n"
        "addEventListener('mouseup', () => { window.__veltoMouseUp = true; }, "
        "{once: true, capture: true});\n"
        "return null;");
    if (!click(selector) ||
        !wait_until("return window.__veltoMouseUp && document.activeElement === " + field + ";") ||
        !type(text)) {
        return false;
    }
    // The field may already hold text, so only its end is compared: typing "cd" after "ab" gives
    // "abcd".
    if (wait_until("return " + field + ".value.endsWith(" + json(text).dump() + ");")) return true;
    ADD_FAILURE() << "typed into " << selector << ": "
                  << eval("return {value: " + field +
                          ".value, focused: document.activeElement?.id ?? null};")
                         .dump();
    return false;
}

void PageDriver::answer(const std::string& command, const json& with) {
    send({{"op", "answer"}, {"command", command}, {"with", with}});
}

// The id is that of a PageCall whose command was answered with "hold". The program ignores an id
// it is not holding.
void PageDriver::resolve(int id, const json& with) {
    send({{"op", "resolve"}, {"call", id}, {"with", with}});
}

std::vector<PageCall> PageDriver::calls(const std::string& name) {
    std::vector<PageCall> found;
    // Goes through the collected output from the start without consuming it, so calls made before
    // an earlier check are found again. An empty name matches any command.
    for (const std::string& line : program_->lines()) {
        if (!line.starts_with("CALL ")) continue;
        const json call = parse_tagged(line, "CALL");
        if (!name.empty() && call["name"] != name) continue;
        found.push_back({call["id"].get<int>(), call["name"].get<std::string>(), call["args"]});
    }
    return found;
}

// Counts from the start of the program, not from this call, and count must be at least 1. With a
// count of 2 the result is found[1], even if more calls have been made since.
std::optional<PageCall> PageDriver::wait_call(const std::string& name, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
        const auto found = calls(name);
        if (found.size() >= count) return found[count - 1];
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the page did not call " << name << " " << count << " time(s)";
    return std::nullopt;
}

void PageDriver::send_frame(const std::vector<std::uint8_t>& bytes) {
    send({{"op", "send"}, {"bytes", bytes}});
}

void PageDriver::emit(const std::string& event, const json& payload) {
    send({{"op", "emit"}, {"event", event}, {"payload", payload}});
}

X::Geometry PageDriver::geometry() {
    return x_.geometry(window_);
}

std::vector<std::uint8_t> PageDriver::screenshot() {
    const X::Geometry at = geometry();
    return x_.rgb(window_, at.width, at.height);
}

std::vector<std::uint8_t> PageDriver::save(const std::string& dir, const std::string& name) {
    settle();
    // Measured after settling, so that a resize still under way does not give the picture a stale
    // size.
    const X::Geometry at = geometry();
    auto pixels = x_.rgb(window_, at.width, at.height);
    EXPECT_TRUE(save_png(pixels, at.width, at.height, std::filesystem::path(dir) / (name + ".png")))
        << name;
    return pixels;
}

OwnDisplay::OwnDisplay(int width, int height)
    : xvfb_("/usr/bin/Xvfb",
            {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "+extension", "RANDR", "-screen",
             "0", std::to_string(width) + "x" + std::to_string(height) + "x24"}),
      width_(width),
      height_(height) {
    // With -displayfd 1 the server picks a free display and writes its number to standard output.
    // Only a line made of digits is taken, so "99" gives the display ":99".
    const auto number = xvfb_.wait_line([](const std::string& line) {
        return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    });
    if (number) {
        display_ = ":" + *number;
    } else {
        ADD_FAILURE() << "Xvfb did not start: " << xvfb_.errors();
    }
}

bool OwnDisplay::set_monitors(const std::vector<int>& widths) {
    int left = 0;
    int index = 0;
    for (const int width : widths) {
        // xrandr's geometry: width/mm x height/mm + x + y.
        const std::string geometry = std::to_string(width) + "/" + std::to_string(width / 4) + "x" +
                                     std::to_string(height_) + "/" + std::to_string(height_ / 4) +
                                     "+" + std::to_string(left) + "+0";
        ChildProcess xrandr(
            "/usr/bin/xrandr",
            {"--display", display_, "--setmonitor", "VELTO-" + std::to_string(index + 1), geometry,
             // The first takes the server's one output, whose own monitor
             // would otherwise stay as a third, covering both.
             index == 0 ? "screen" : "none"});
        // Waiting here applies the monitors one after another. On a refusal those already set stay
        // in place.
        if (xrandr.wait_exit() != 0) {
            ADD_FAILURE() << "xrandr refused monitor " << geometry << ": " << xrandr.errors();
            return false;
        }
        left += width;
        ++index;
    }
    return true;
}

std::size_t count_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t colour) {
    // Takes the colour as 0xRRGGBB; the casts drop the higher bits, so 0x3366cc is split into
    // 0x33, 0x66 and 0xcc.
    return count_colour(rgb, static_cast<std::uint8_t>(colour >> 16),
                        static_cast<std::uint8_t>(colour >> 8), static_cast<std::uint8_t>(colour));
}

}  // namespace velto_test
