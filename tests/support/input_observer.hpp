// A started input observer (tests/support/input_observer.cpp): a window that covers its monitor
// with the known picture of observer_picture.hpp and reports every input event it receives as a
// line. Owns the observer process (killed when destroyed) through a ChildProcess. States:
// starting, mapped (the picture is drawn, wait_mapped() returned its size), ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.hpp"

namespace velto_test {

struct GnomeDesktop;

// One line of the observer, taken apart.
struct ObserverEvent {
    // "mapped", "motion", "enter" (the pointer arrived over the window), "button", "scroll" or
    // "key".
    std::string kind;
    // "press" or "release" (button, key); the direction or "smooth" (scroll).
    std::string action;
    // Window coordinates (motion, enter, button, scroll) and, for motion and enter, root
    // coordinates.
    int x = 0;
    int y = 0;
    int root_x = 0;
    int root_y = 0;
    // The button number (1 left, 2 middle, 3 right).
    int button = 0;
    // A smooth scroll's deltas (positive: right, down).
    double delta_x = 0;
    double delta_y = 0;
    // The keyval's name ("a", "gbreve", "Return", "space") and its character ("ğ", " "; "-" for
    // none).
    std::string key;
    std::string text;
};

// Takes an observer line apart; nothing for a line it does not know.
std::optional<ObserverEvent> parse_observer_line(const std::string& line);

class InputObserver {
  public:
    // On the GNOME desktop, as a native Wayland client covering the first monitor.
    explicit InputObserver(const GnomeDesktop& desktop);
    // With the given environment entries and arguments ("--geometry", "WxH+X+Y" on a display
    // without a window manager).
    InputObserver(std::vector<std::string> env, std::vector<std::string> args);

    // The picture's size once it is drawn; nothing when the observer ended or never mapped.
    std::optional<std::pair<int, int>> wait_mapped();
    // How many lines the observer has written so far: a mark for wait_event.
    std::size_t mark() { return process_.lines().size(); }
    // The first event from line `from` on that `match` accepts, waiting up to `patience`.
    std::optional<ObserverEvent> wait_event(const std::function<bool(const ObserverEvent&)>& match,
                                            std::size_t from = 0,
                                            std::chrono::seconds patience = kPatience);
    // Every event so far.
    std::vector<ObserverEvent> events();
    // The characters of the key presses so far, in order: the text typed into the window.
    std::string typed_text();
    // What the observer wrote on standard error.
    std::string errors() { return process_.errors(); }

  private:
    ChildProcess process_;
};

}  // namespace velto_test
