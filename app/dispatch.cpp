// The route table of the page commands.
//
// A command is routed only once its body exists: a name missing here is
// rejected by the shell as not found, which is what the page should see for a
// command that does not work yet. Never add an entry that answers without
// doing the command's work.
//
// Each entry reads its shared states first and then its arguments, in the
// order of the command's contract, and calls its body in the module that owns
// it. Keep one entry per command, in the groups below.
#include "app/dispatch.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "app/connect.hpp"
#include "app/keys.hpp"
#include "app/library.hpp"
#include "app/password.hpp"
#include "app/sharing.hpp"
#include "app/signin/account.hpp"
#include "app/signin/commands.hpp"
#include "app/state.hpp"
#include "app/unattended.hpp"
#include "app/viewer_commands.hpp"
#include "app/viewer_queue.hpp"
#include "session/wipe.hpp"

namespace velto_remote {
namespace {

// Turns a command's outcome into the page's answer: a value resolves it, an error rejects it.
// Main-thread commands get here straight from dispatch_with, the coroutine ones through run_task,
// so no command body answers the call itself.
void settle(shell::Answer& answer, const CommandResult& result) {
    if (result) {
        answer.resolve(*result);
    } else {
        answer.reject(result.error());
    }
}

// Wipes a secret argument in the call once it has been copied out.
void wipe_argument(shell::Call& call, std::string_view key) {
    // A missing key, a value that is not a string, or arguments that are no object leave nothing
    // to wipe, and the call goes on to its normal argument check.
    if (!call.args.is_object()) return;
    if (auto it = call.args.find(std::string(key)); it != call.args.end() && it->is_string()) {
        // get_ref gives the string stored inside the call, so the wipe overwrites that one; get
        // would return a copy and leave the original in place. It throws on a value of another
        // type, hence the is_string test before it.
        session::wipe(it->get_ref<std::string&>());
    }
}

// Both parameters are taken by value so that the coroutine frame owns them. The body receives the
// call by reference and may suspend, and that reference has to stay good until the answer is
// settled.
runtime::awaitable<void> run_task(Route::TaskBody body, shell::Call call) {
    const CommandResult result = co_await body(call);
    settle(call.answer, result);
}

// dispatch_with searches this table from the top and stops at the first matching name, so a second
// entry with the same name would never run.
const std::vector<Route> kRoutes = {
    // Sharing (app/sharing.*): start_sharing, stop_sharing, end_session,
    // answer_approval, answer_permission.
    on_main("start_sharing",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto app = args.state<AppState>();
                const auto unattended = args.state<Unattended>();
                StartSharing request;
                request.relay = args.text("relay");
                request.view_only = args.flag("viewOnly");
                request.device_name = args.optional_text("deviceName");
                // One check covers all the reads above it. It has to come before the states are
                // dereferenced, because a failed read leaves nothing usable behind.
                if (!args.ok()) return args.failed();
                return done(start_sharing(args.shell(), *app, *unattended, request));
            }),
    on_main("stop_sharing",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto app = args.state<AppState>();
                if (!args.ok()) return args.failed();
                return done(stop_sharing(*app));
            }),
    on_main("end_session",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto app = args.state<AppState>();
                if (!args.ok()) return args.failed();
                return done(end_session(*app));
            }),
    on_main("answer_approval",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto app = args.state<AppState>();
                const bool allow = args.flag("allow");
                if (!args.ok()) return args.failed();
                // Comes after the argument check, so a malformed call leaves the attention request
                // as it is, and before the answer is given, so the request is withdrawn even if
                // answer_approval then fails.
                args.shell().request_attention(false);
                return done(answer_approval(*app, allow));
            }),
    on_main("answer_permission",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto app = args.state<AppState>();
                const bool allow = args.flag("allow");
                if (!args.ok()) return args.failed();
                // Same order as in answer_approval: a call with bad arguments does not withdraw
                // the attention request, a failing answer_permission does.
                args.shell().request_attention(false);
                return done(answer_permission(*app, allow));
            }),

    // Permanent password (app/password.*): password_status, set_password,
    // clear_password, reenable_password.
    on_main("password_status",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto unattended = args.state<Unattended>();
                if (!args.ok()) return args.failed();
                // The status is converted to JSON directly, without done, because it is a value
                // for the page and not a success or failure.
                return nlohmann::json(password_status(*unattended));
            }),
    on_main("set_password",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto unattended = args.state<Unattended>();
                // Has to be read before the argument is wiped, since the wipe destroys the text in
                // the call. From then on this local copy is the one in use.
                std::string password = args.text("password");
                // The typed password is needed only until its key is derived.
                wipe_argument(call, "password");
                if (!args.ok()) return args.failed();
                // The outcome is kept in a variable so that the password can be wiped before
                // returning, whether setting it succeeded or failed.
                auto outcome = set_password(*unattended, password);
                session::wipe(password);
                return done(std::move(outcome));
            }),
    on_main("clear_password",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto unattended = args.state<Unattended>();
                if (!args.ok()) return args.failed();
                return done(clear_password(*unattended));
            }),
    on_main("reenable_password",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto unattended = args.state<Unattended>();
                if (!args.ok()) return args.failed();
                reenable_password(*unattended);
                // reenable_password yields no outcome to pass on, so the page gets the same null
                // that done gives for a success.
                return nlohmann::json(nullptr);
            }),

    // Computer list (app/library.*): list_computers, set_favorite, set_nickname,
    // forget_password, remove_computer.
    on_main("list_computers",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto computers = args.state<library::Computers>();
                if (!args.ok()) return args.failed();
                // Returned without done, which would have no room for the list: it accepts only
                // outcomes that carry no value.
                return library::list_computers(*computers);
            }),
    on_main("set_favorite",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto computers = args.state<library::Computers>();
                const std::uint32_t id = args.number("id");
                const bool favorite = args.flag("favorite");
                if (!args.ok()) return args.failed();
                return done(library::set_favorite(*computers, id, favorite));
            }),
    on_main("set_nickname",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto computers = args.state<library::Computers>();
                const std::uint32_t id = args.number("id");
                const std::string nickname = args.text("nickname");
                if (!args.ok()) return args.failed();
                return done(library::set_nickname(*computers, id, nickname));
            }),
    on_main("forget_password",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto computers = args.state<library::Computers>();
                const std::uint32_t id = args.number("id");
                if (!args.ok()) return args.failed();
                return done(library::forget_password(*computers, id));
            }),
    on_main("remove_computer",
            [](shell::Call& call) -> CommandResult {
                Args args(call);
                const auto computers = args.state<library::Computers>();
                const std::uint32_t id = args.number("id");
                if (!args.ok()) return args.failed();
                return done(library::remove_computer(*computers, id));
            }),

    // Viewing (app/connect.*, app/viewer_commands.*).
    as_task("connect",
            [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                Args args(call);
                auto state = args.state<AppState>();
                auto computers = args.state<library::Computers>();
                auto relay = args.text("relay");
                // This id is text, unlike the numeric id that the computer list commands take.
                auto id = args.text("id");
                auto mode = args.text("mode");
                auto secret = args.text("secret");
                // Wiped before the argument check, so the copy in the call is gone even when
                // another argument turns out to be bad.
                wipe_argument(call, "secret");
                const bool remember = args.flag("remember");
                auto frames = args.channel("frames");
                if (!args.ok()) co_return args.failed();
                // The states, the strings and the channel are moved into connect, so nothing after
                // this point may use them here. Dereferencing frames relies on the check just
                // above.
                co_return done(co_await connect(args.shell(), std::move(state),
                                                std::move(computers), std::move(relay),
                                                std::move(id), std::move(mode), std::move(secret),
                                                remember, std::move(*frames)));
            }),
    in_call_order("send_input",
                  [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                      Args args(call);
                      auto state = args.state<AppState>();
                      // The JSON event is turned into a keys::UiInput before the argument check,
                      // so send_input only ever sees an event that was read successfully.
                      auto event = args.parsed<keys::UiInput>("event", keys::read_ui_input);
                      if (!args.ok()) co_return args.failed();
                      co_return done(co_await send_input(*state, std::move(event)));
                  }),
    in_call_order("select_monitor",
                  [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                      Args args(call);
                      auto state = args.state<AppState>();
                      const std::uint32_t index = args.number("index");
                      if (!args.ok()) co_return args.failed();
                      co_return done(co_await select_monitor(*state, index));
                  }),
    in_call_order("request_permission",
                  [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                      Args args(call);
                      auto state = args.state<AppState>();
                      auto kind = args.text("kind");
                      if (!args.ok()) co_return args.failed();
                      co_return done(co_await request_permission(*state, std::move(kind)));
                  }),
    // The user's disconnect also reaches the session at once: a host that stopped reading
    // would otherwise hold it behind the commands before it.
    in_call_order(
        "disconnect",
        [](shell::Call& call) -> runtime::awaitable<CommandResult> {
            Args args(call);
            auto state = args.state<AppState>();
            if (!args.ok()) co_return args.failed();
            co_return done(co_await disconnect(*state));
        },
        [](const shell::Call& call) {
            // Runs inside dispatch_with, before the command is queued. With two send_input calls
            // waiting, hang_up is called at once while the body above still takes its place behind
            // them and gives the answer. A missing state is passed over here because the body
            // reports it. The first dereference unwraps the lookup, the second the state handle.
            if (const auto state = call.state<AppState>()) hang_up(**state);
        }),

    // Account (app/signin/*): set_device_name, account_devices, account_sign_out,
    // account_sign_up, account_sign_in, account_status.
    as_task("set_device_name",
            [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                Args args(call);
                auto account = args.state<signin::Account>();
                std::string name = args.text("name");
                if (!args.ok()) co_return args.failed();
                co_return done(
                    co_await signin::set_device_name(args.shell(), account, std::move(name)));
            }),
    as_task("account_devices",
            [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                Args args(call);
                std::string relay = args.text("relay");
                if (!args.ok()) co_return args.failed();
                // The device list is already a complete command result, so it is passed through as
                // it is.
                co_return co_await signin::account_devices(args.shell(), std::move(relay));
            }),
    as_task("account_sign_out",
            [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                // Reads no state and no argument, so it needs no Args and takes the shell from the
                // call.
                co_return done(co_await signin::account_sign_out(call.shell));
            }),
    as_task("account_sign_up",
            [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                Args args(call);
                std::string base = args.text("base");
                std::string username = args.text("username");
                std::string password = args.text("password");
                const bool acknowledge = args.flag("acknowledge");
                // Follows the read of the password, which must be copied out first, and precedes
                // the check, so both outcomes leave the call without it.
                wipe_argument(call, "password");
                if (!args.ok()) {
                    // On this path nobody takes over the local copy, so it is wiped here. On
                    // success it is moved into account_sign_up instead.
                    session::wipe(password);
                    co_return args.failed();
                }
                co_return co_await signin::account_sign_up(args.shell(), std::move(base),
                                                           std::move(username), std::move(password),
                                                           acknowledge);
            }),
    as_task("account_sign_in",
            [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                Args args(call);
                std::string base = args.text("base");
                std::string username = args.text("username");
                std::string password = args.text("password");
                wipe_argument(call, "password");
                if (!args.ok()) {
                    // As in account_sign_up, the local copy is wiped here because it is not handed
                    // on when the arguments are bad.
                    session::wipe(password);
                    co_return args.failed();
                }
                co_return co_await signin::account_sign_in(
                    args.shell(), std::move(base), std::move(username), std::move(password));
            }),
    as_task("account_status",
            [](shell::Call& call) -> runtime::awaitable<CommandResult> {
                co_return co_await signin::account_status(call.shell);
            }),
};

}  // namespace

// Adapts bodies that only succeed or fail to the result type of the routes. The outcome is taken
// by value so that its error text can be moved out.
CommandResult done(std::expected<void, std::string> outcome) {
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return nlohmann::json(nullptr);
}

std::string Args::text(std::string_view key) {
    return take<std::string>([&] { return call_.arg<std::string>(key); });
}

bool Args::flag(std::string_view key) {
    return take<bool>([&] { return call_.arg<bool>(key); });
}

std::uint32_t Args::number(std::string_view key) {
    return take<std::uint32_t>([&] { return call_.arg<std::uint32_t>(key); });
}

std::optional<std::string> Args::optional_text(std::string_view key) {
    return take<std::optional<std::string>>(
        [&] { return call_.arg<std::optional<std::string>>(key); });
}

nlohmann::json Args::value(std::string_view key) {
    return take<nlohmann::json>([&] { return call_.arg<nlohmann::json>(key); });
}

// The channel is wrapped in an optional so that a failed read has an empty value to return.
// Callers may dereference it only after ok() has passed.
std::optional<shell::PageChannel> Args::channel(std::string_view key) {
    // The return type is spelled out because the two returns below have different types, from
    // which the compiler could not deduce one.
    return take<std::optional<shell::PageChannel>>(
        [&]() -> std::expected<std::optional<shell::PageChannel>, std::string> {
            auto channel = call_.channel(key);
            if (!channel) {
                return std::unexpected(std::move(channel.error()));
            }
            return std::optional(std::move(*channel));
        });
}

// For the command set_nickname, key "id" and detail "bad", this gives: command set_nickname:
// invalid argument "id": bad.
std::string Args::invalid(std::string_view key, std::string_view detail) const {
    return fmt::format("command {}: invalid argument \"{}\": {}", call_.name, key, detail);
}

std::span<const Route> command_routes() {
    return kRoutes;
}

// Returns whether a route took the call, not whether the command succeeded; failures travel
// through the answer. After true the call may have been moved from, so the caller must not use it
// again. After false it is untouched and still unanswered.
bool dispatch_with(std::span<const Route> routes, shell::Call& call) {
    for (const Route& route : routes) {
        if (route.name != call.name) {
            continue;
        }
        if (route.main) {
            // Runs the body on the calling thread, and the answer is settled before dispatch_with
            // returns.
            settle(call.answer, route.main(call));
        } else if (route.ordered) {
            // Must come before the push, which moves the call away.
            if (route.at_once) route.at_once(call);
            // The queue is looked up before the lambda's captures are built, as C++17 guarantees,
            // so call.shell is read before the call is moved. The body is copied out of the route,
            // so the queued work does not depend on the table passed in.
            ViewerQueue::of(call.shell)
                ->push([body = route.ordered, call = std::move(call)]() mutable {
                    // Moves the captures into run_task's own frame, so the coroutine no longer
                    // needs this lambda. That also means the lambda can be run only once.
                    return run_task(std::move(body), std::move(call));
                });
        } else {
            // Spawned tasks do not go through the viewer queue, so they are not held behind its
            // commands.
            runtime::spawn(run_task(route.task, std::move(call)));
        }
        return true;
    }
    return false;
}

bool dispatch(shell::Call& call) {
    return dispatch_with(command_routes(), call);
}

}  // namespace velto_remote
