// One command call from the page, as the dispatcher receives it: the command
// name, the JSON argument object, the answer and the shell handle, plus typed
// readers for arguments, page channels and shared states whose failures are
// the texts the call is rejected with.
//
// The window layer creates a Call on the main thread for every call that has
// passed the permission hook and hands it to the dispatcher. The dispatcher
// may answer at once or move the Call (or only its Answer) into a task on any
// thread and answer later. An Answer answers exactly once; one that is dropped
// unanswered rejects the call, so the page's promise never hangs.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeinfo>

#include "shell/channel.hpp"
#include "shell/handle.hpp"

namespace shell {

namespace detail {
// Where a call's result goes: the page's pending promise. Runs once, on any thread.
using ReplySender = std::function<void(std::string reply_json)>;
}  // namespace detail

class Answer {
  public:
    Answer() = default;
    Answer(std::string command, detail::ReplySender send);
    Answer(Answer&& other) noexcept;
    Answer& operator=(Answer&& other) noexcept;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer();

    // Resolves the page's promise with `value`. Only the first answer counts;
    // later ones return false.
    bool resolve(const nlohmann::json& value);
    // Rejects the page's promise with `error` exactly (a string stays a plain string).
    bool reject(const nlohmann::json& error);

    // True until the call has been answered.
    bool pending() const { return static_cast<bool>(send_); }

  private:
    bool answer(std::string reply);

    std::string command_;
    detail::ReplySender send_;
};

struct Call {
    std::string name;     // the command name exactly as the page sent it
    nlohmann::json args;  // the argument object (whatever JSON the page sent), or a
                          // binary value when the page passed raw bytes
    Answer answer;        // answer once, from any thread
    ShellHandle shell;    // the running shell

    // The argument `key`, read strictly: T is bool, std::string, std::uint32_t,
    // std::uint64_t, std::int64_t, double or nlohmann::json, or std::optional of
    // one of them (absent or null gives nullopt). Integers must be JSON integers
    // within T's range. Raw bytes instead of an object fail every read. The
    // error is the text to reject the call with.
    template <class T>
    std::expected<T, std::string> arg(std::string_view key) const;

    // The page channel passed as argument `key`.
    std::expected<PageChannel, std::string> channel(std::string_view key) const;

    // The shared state registered under T.
    template <class T>
    std::expected<std::shared_ptr<T>, std::string> state() const {
        if (auto value = shell.state<T>()) {
            return value;
        }
        return std::unexpected(missing_state(typeid(T)));
    }

  private:
    std::string missing_state(const std::type_info& type) const;
};

}  // namespace shell
