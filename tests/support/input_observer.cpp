/*
 * Starts the observer process and turns its output lines into ObserverEvents. No parsed event is
 * stored: each query goes over the process's lines again, and positions count lines, not events.
 */
#include "tests/support/input_observer.hpp"

#include <sstream>

#include "tests/support/gnome_desktop.hpp"

namespace velto_test {

std::optional<ObserverEvent> parse_observer_line(const std::string& line) {
    std::istringstream in(line);
    ObserverEvent event;
    in >> event.kind;
    if (event.kind == "mapped") {
        in >> event.x >> event.y;
    } else if (event.kind == "motion" || event.kind == "enter") {
        std::string root;
        in >> event.x >> event.y >> root >> event.root_x >> event.root_y;
        // "motion 3 4 root 103 204" gives x 3, y 4, root_x 103 and root_y 204.
        if (root != "root") return std::nullopt;
    } else if (event.kind == "button") {
        in >> event.action >> event.button >> event.x >> event.y;
    } else if (event.kind == "scroll") {
        in >> event.action;
        if (event.action == "smooth") in >> event.delta_x >> event.delta_y;
        in >> event.x >> event.y;
    } else if (event.kind == "key") {
        in >> event.action >> event.key;
        // The character is the rest of the line after one space: it may be a space itself.
        std::string rest;
        std::getline(in, rest);
        // "key press a a" leaves " a" in rest and gives "a"; for the space key rest is two spaces
        // and text is the second.
        event.text = rest.size() > 1 ? rest.substr(1) : "";
        if (event.text.empty()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // A missing or malformed number sets the fail state; merely reaching the end of the line after
    // the last number does not.
    if (in.fail()) return std::nullopt;
    return event;
}

InputObserver::InputObserver(const GnomeDesktop& desktop)
    : InputObserver(desktop.environment(), {}) {}

InputObserver::InputObserver(std::vector<std::string> env, std::vector<std::string> args)
    : process_(VELTO_INPUT_OBSERVER, std::move(args), std::move(env)) {}

std::optional<std::pair<int, int>> InputObserver::wait_mapped() {
    // Searches from the first line, so a window mapped before this call is found too. In this
    // event x and y hold the width and height.
    const auto mapped = wait_event([](const ObserverEvent& e) { return e.kind == "mapped"; });
    if (!mapped) return std::nullopt;
    return std::pair{mapped->x, mapped->y};
}

std::optional<ObserverEvent> InputObserver::wait_event(
    const std::function<bool(const ObserverEvent&)>& match, std::size_t from,
    std::chrono::seconds patience) {
    // One deadline covers all rounds; with zero patience not even lines already written are looked
    // at.
    const auto until = std::chrono::steady_clock::now() + patience;
    std::size_t next = from;
    while (std::chrono::steady_clock::now() < until) {
        const auto lines = process_.lines_from(next, until);
        if (lines.empty()) {
            if (!process_.running()) return std::nullopt;
            continue;
        }
        for (const auto& line : lines) {
            const auto event = parse_observer_line(line);
            if (event && match(*event)) return event;
        }
        // Lines that did not parse count too, which keeps next in step with mark(): from 5, three
        // lines without a match continue at 8.
        next += lines.size();
    }
    return std::nullopt;
}

std::vector<ObserverEvent> InputObserver::events() {
    std::vector<ObserverEvent> events;
    for (const auto& line : process_.lines()) {
        if (auto event = parse_observer_line(line)) events.push_back(std::move(*event));
    }
    return events;
}

std::string InputObserver::typed_text() {
    std::string text;
    for (const auto& event : events()) {
        // Counting releases as well would double each character. Return is reported with "-" and
        // adds nothing.
        if (event.kind == "key" && event.action == "press" && event.text != "-") {
            text += event.text;
        }
    }
    return text;
}

}  // namespace velto_test
