// ShellHandle: the handle of the running shell that back-end code keeps and
// clones into tasks. Through it code looks up (and registers) shared state by
// type, emits named events with a JSON payload to the page, and resolves the
// application's per-user data directory.
//
// Handles are cheap copies of one shared core that lives until the process
// ends; every operation is safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "shell/error.hpp"
#include "shell/state.hpp"

namespace shell {

namespace detail {
class Core;
}

// The result of a script run in the page: its value as JSON text, or the
// script's error text.
using EvaluateDone = std::function<void(std::expected<std::string, std::string> result)>;

class ShellHandle {
  public:
    explicit ShellHandle(std::shared_ptr<detail::Core> core);

    // The shared state registered under T, or nullptr.
    template <class T>
    std::shared_ptr<T> state() const {
        return states().get<T>();
    }

    // Registers a shared state; false when T already has one (that one is kept).
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return states().add<T>(std::move(value));
    }

    // Emits `event` with `payload` to the page; listeners receive it as
    // {event, id, payload}. Events from one thread arrive in the order emitted;
    // an event that no page listener is subscribed to when it is delivered is dropped.
    void emit(std::string_view event, const nlohmann::json& payload) const;

    // Calls `done` on the main thread once the page has run every event emitted
    // before this call (or they were dropped, or no page can run them): lets an
    // emitter keep pace with the page instead of queueing events without bound.
    void after_events(std::function<void()> done) const;

    // Runs `body` in the page as the body of an async function (so it may
    // `await` and must `return` its value) and calls `done` on the main thread
    // with the awaited value as JSON text ("null" for undefined) or the error
    // text. For test programs and diagnostics: it sees the page's globals and
    // is not subject to the page's content-security policy.
    void evaluate(std::string body, EvaluateDone done) const;

    // Brings the window to the person when the page asks them something: on
    // true the window is raised and presented and marks itself urgent (the
    // desktop flashes it or marks it in the task list where focus-stealing
    // rules keep it from coming to the front); on false the mark goes. Does
    // nothing before the window exists.
    void request_attention(bool on) const;

    // The application's per-user data directory (data home + identifier).
    std::expected<std::filesystem::path, ShellError> data_dir() const;

    // The application identifier the shell was started with.
    const std::string& identifier() const;

    // The shell's internals, for the window layer itself.
    const std::shared_ptr<detail::Core>& core() const { return core_; }

  private:
    StateRegistry& states() const;

    std::shared_ptr<detail::Core> core_;
};

}  // namespace shell
