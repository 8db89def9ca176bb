// The window layer: one GTK window with one WebKitGTK web view that shows the
// application's page, and the bridge between that page and the back end.
//
// Start-up: build a Builder, register shared states, the set-up step and the
// command dispatcher, then call run() on the main thread with the Context.
// run() initialises GTK, creates the window from the Context (the web view
// starts loading the page), runs the set-up step on the main thread, and then
// serves the page's calls on the GTK main loop until the window is closed,
// which ends the process with status 0. A failing set-up step writes its text
// to standard error and ends the process with status 101; no call is served.
//
// Every page call first passes the Context's permission hook, the opening of
// a binary channel too (under the name kOpenChannelCommand). The layer
// answers the window operations and event subscriptions it owns itself (see
// shell/scripts.hpp for their names); every other name goes to the dispatcher,
// on the main thread, and is rejected with "command NAME not found" when the
// dispatcher does not handle it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/call.hpp"
#include "shell/config.hpp"
#include "shell/error.hpp"
#include "shell/handle.hpp"

namespace shell {

// Handles one call; true when it took the call (and answers it, now or
// later), false to leave it to the shell, which rejects it as not found.
using Dispatcher = std::function<bool(Call& call)>;

// Runs once on the main thread after the window exists and before any call is
// served; an error text stops the program.
using SetupStep = std::function<std::expected<void, std::string>(const ShellHandle& shell)>;

class Builder {
  public:
    // `channel_limit`: bytes a page channel may hold queued before senders wait.
    explicit Builder(std::size_t channel_limit = PageChannel::kDefaultQueueLimit);

    // Registers a shared state (a second one of a type is dropped).
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        handle_.manage<T>(std::move(value));
        return *this;
    }

    Builder& setup(SetupStep step);
    Builder& commands(Dispatcher dispatcher);

    // The handle the running shell will use; usable before run().
    const ShellHandle& handle() const { return handle_; }

    // Runs the window; returns only when it cannot start (no display, or no usable
    // web-process extension).
    ShellError run(Context context);

  private:
    ShellHandle handle_;
    SetupStep setup_;
    Dispatcher dispatcher_;
};

}  // namespace shell
