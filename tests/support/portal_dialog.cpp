/*
 * Turns the chosen answer into a command line for a helper program, runs that program in the
 * desktop's environment, and reads the outcome from its output lines and exit status. The whole
 * script is fixed at construction; done() then waits on the helper, while title() and errors()
 * look at what it wrote.
 */
#include "tests/support/portal_dialog.hpp"

#include <vector>

#include "tests/support/gnome_desktop.hpp"

namespace velto_test {
namespace {

// ShareWithControl with 60 seconds and the title "Remote desktop" gives: share --allow-control
// --timeout 60 --title "Remote desktop". An empty title adds no option, so it does not narrow the
// choice of dialog.
std::vector<std::string> arguments(PortalDialog::Answer answer, int seconds,
                                   const std::string& title) {
    const std::string limit = std::to_string(seconds);
    std::vector<std::string> args;
    switch (answer) {
        case PortalDialog::Answer::Share:
            args = {"share", "--timeout", limit};
            break;
        case PortalDialog::Answer::ShareWithControl:
            args = {"share", "--allow-control", "--timeout", limit};
            break;
        case PortalDialog::Answer::ShareEveryMonitor:
            args = {"share", "--every-monitor", "--timeout", limit};
            break;
        case PortalDialog::Answer::Cancel:
            args = {"cancel", "--timeout", limit};
            break;
        case PortalDialog::Answer::ExpectNone:
            args = {"none", "--seconds", limit};
            break;
    }
    if (!title.empty()) {
        args.push_back("--title");
        args.push_back(title);
    }
    return args;
}

}  // namespace

PortalDialog::PortalDialog(const GnomeDesktop& desktop, Answer answer, int seconds,
                           const std::string& title)
    : process_(VELTO_PORTAL_DIALOG, arguments(answer, seconds, title), desktop.environment()) {}

bool PortalDialog::done() {
    // Success is remembered, so later calls return at once; after a false result the next call
    // asks the process again.
    if (!done_) {
        const auto last = process_.wait_line([](const std::string& line) {
            return line.starts_with("answered ") || line == "no dialog";
        });
        // The exit is awaited even when no matching line came, and both must hold: a status of 0
        // and an outcome line.
        done_ = process_.wait_exit() == 0 && last.has_value();
    }
    return done_;
}

std::string PortalDialog::title() {
    for (const auto& line : process_.lines()) {
        // The prefix is seven characters, so "dialog Screen Share" yields "Screen Share"; the
        // first such line wins.
        if (line.starts_with("dialog ")) return line.substr(7);
    }
    return {};
}

std::string PortalDialog::errors() {
    return process_.errors();
}

}  // namespace velto_test
