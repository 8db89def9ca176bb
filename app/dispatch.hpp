// The command dispatcher: the one command handler the process entry registers
// with the shell. The shell calls dispatch() on the main thread for every page
// call after the set-up step has run; dispatch() routes the call by its exact
// name (byte for byte) to one entry of the route table in dispatch.cpp.
//
// A route runs either on the main thread, inside the dispatcher call, or as a
// task on the task runtime; a task takes the whole call with it and answers
// when its body is done. Either way the route first reads its shared states
// and arguments in order through Args; the first one that fails rejects the
// call with the shell's text and the body does not run. The body's result
// resolves the call (JSON null for "nothing"); its error text rejects it.
//
// A name that no route carries is left to the shell, which rejects it as not
// found. The dispatcher keeps nothing between calls.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/call.hpp"

namespace velto_remote {

// What a command answers: its JSON result, or the error text shown on the page.
using CommandResult = std::expected<nlohmann::json, std::string>;

// A body that returns nothing but may fail, answered as JSON null.
CommandResult done(std::expected<void, std::string> outcome);

// Reads a call's shared states and arguments in the order the route asks for
// them. The first failure is kept and every later read is skipped (returning
// an empty value), so a route reads everything and then checks ok() once.
class Args {
  public:
    explicit Args(const shell::Call& call) : call_(call) {}

    bool ok() const { return !error_; }
    // The text to reject the call with; only meaningful when !ok().
    const std::string& error() const { return *error_; }
    // error() as a CommandResult, for `if (!args.ok()) return args.failed();`.
    CommandResult failed() const { return std::unexpected(*error_); }

    // The shared state registered under T.
    template <class T>
    std::shared_ptr<T> state() {
        return take<std::shared_ptr<T>>([&] { return call_.state<T>(); });
    }
    // The call's shell handle (always there).
    const shell::ShellHandle& shell() const { return call_.shell; }

    // A JSON string.
    std::string text(std::string_view key);
    // A JSON boolean.
    bool flag(std::string_view key);
    // A JSON number that is an integer from 0 to 4294967295 ("id", "index").
    std::uint32_t number(std::string_view key);
    // Absent or null: nothing; a string: that text, possibly empty ("deviceName").
    std::optional<std::string> optional_text(std::string_view key);
    // Any JSON value, for a reader of its own (see parsed()).
    nlohmann::json value(std::string_view key);
    // The page channel passed under `key` ("frames").
    std::optional<shell::PageChannel> channel(std::string_view key);

    // The value under `key` read by `parse` (const nlohmann::json& ->
    // std::expected<T, std::string>); parse's error is added to the shell's
    // text that names the command and the key.
    template <class T, class Parse>
    T parsed(std::string_view key, Parse parse) {
        nlohmann::json raw = value(key);
        if (!ok()) {
            return T{};
        }
        std::expected<T, std::string> result = parse(raw);
        if (!result) {
            error_ = invalid(key, result.error());
            return T{};
        }
        return std::move(*result);
    }

  private:
    template <class T, class Read>
    T take(Read read) {
        if (error_) {
            return T{};
        }
        auto result = read();
        if (!result) {
            error_ = std::move(result.error());
            return T{};
        }
        return std::move(*result);
    }
    std::string invalid(std::string_view key, std::string_view detail) const;

    const shell::Call& call_;
    std::optional<std::string> error_;
};

// One page command: its name and how it runs. Exactly one of the three bodies is set.
struct Route {
    using MainBody = std::function<CommandResult(shell::Call& call)>;
    using TaskBody = std::function<runtime::awaitable<CommandResult>(shell::Call& call)>;
    using Notice = std::function<void(const shell::Call& call)>;

    std::string_view name;
    MainBody main;     // answered inside the dispatcher call, on the main thread
    TaskBody task;     // answered by a task of its own on the task runtime
    TaskBody ordered;  // answered on the task runtime once every ordered call before it is done
    // For an ordered call: run on the main thread as the call comes, before it waits its turn;
    // must not block.
    Notice at_once = {};
};

inline Route on_main(std::string_view name, Route::MainBody body) {
    return Route{name, std::move(body), {}, {}};
}
inline Route as_task(std::string_view name, Route::TaskBody body) {
    return Route{name, {}, std::move(body), {}};
}
// The page's input must reach the host in the order of its calls: such calls are lined up on the
// main thread as they come and run one after another (app/viewer_queue.hpp).
inline Route in_call_order(std::string_view name, Route::TaskBody body,
                           Route::Notice at_once = {}) {
    return Route{name, {}, {}, std::move(body), std::move(at_once)};
}

// The application's routes: one entry for each page command whose body exists.
std::span<const Route> command_routes();

// Routes `call` through `routes`; false (nothing done) when no route has its name.
bool dispatch_with(std::span<const Route> routes, shell::Call& call);

// The shell's command handler: dispatch_with(command_routes(), call).
bool dispatch(shell::Call& call);

}  // namespace velto_remote
