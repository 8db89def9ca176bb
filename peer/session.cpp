#include "peer/session.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "logging/log.hpp"
#include "peer/host.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace peer::service {

namespace {

using proto::messages::AuthMode;
using proto::messages::SessionMsg;
using session::SessionError;
using session::secret::Secret;

constexpr const char* TARGET = "peer::service";

// Permission questions of the session loop that may wait for the forwarder.
constexpr std::size_t ASK_CAPACITY = 2;

// Ready once the stop flag is true or its sender is gone; a change back to false is taken and
// waited past.
class StopFlag {
  public:
    using value_type = std::monostate;

    explicit StopFlag(runtime::WatchReceiver<bool> stop) : stop_(std::move(stop)) {}

    std::optional<value_type> try_take() {
        (void)stop_.try_take();  // marks a change seen, so that arm() does not fire for it again
        if (stop_.borrow() || stop_.sender_gone()) return std::monostate{};
        return std::nullopt;
    }
    void arm(const runtime::WakerPtr& waker) { stop_.arm(waker); }
    void disarm(const runtime::WakerPtr& waker) { stop_.disarm(waker); }

  private:
    runtime::WatchReceiver<bool> stop_;
};

// Completes at the first end request or stop; both are tried in random order on every poll.
runtime::awaitable<void> stop_requested(runtime::WatchReceiver<bool> stop,
                                        std::shared_ptr<runtime::Notify> end) {
    co_await runtime::select(*end, StopFlag(std::move(stop)));
}

// Passes the session loop's permission questions on to the application as host events.
runtime::awaitable<void> forward_asks(runtime::Receiver<host::PermissionAsk> asks,
                                      EventSender events) {
    while (auto ask = co_await asks.recv()) {
        HostEvent event = HostEvent::AskPermission{ask->kind, std::move(ask->reply)};
        co_await events.send(std::move(event));  // a closed channel drops it: the answer is no
    }
    co_return;
}

// Records a wrong secret of `mode` on its limiter and collects the events it leads to. The
// verdict and its consequence are two separate holds of the lock, never one across both.
void count_wrong_secret(AuthMode mode, SharedState& shared, std::vector<HostEvent>& collected) {
    using session::limiter::Verdict;
    const bool code = mode == AuthMode::Code;
    auto verdict = Verdict::Continue;
    {
        auto guard = shared.lock();
        if (!guard) return;
        auto& limiter = code ? (*guard)->code_limiter : (*guard)->password_limiter;
        verdict = limiter.on_failure(session::limiter::AttemptLimiter::Clock::now());
    }
    collected.emplace_back(code ? HostEvent(HostEvent::WrongCode{})
                                : HostEvent(HostEvent::WrongPassword{}));
    // A new code answers a streak of wrong codes; a password has nothing to rotate.
    if (verdict == Verdict::Continue || (verdict == Verdict::Rotate && !code)) return;
    auto guard = shared.lock();
    if (!guard) return;
    if (verdict == Verdict::Rotate) {
        (*guard)->code = session::code::Code::generate();
        collected.emplace_back(HostEvent::Code{std::string((*guard)->code.text())});
    } else if (code) {
        shared.lock_out(*guard);
        collected.emplace_back(HostEvent::LockedOut{});
    } else {
        (*guard)->password_locked = true;
        collected.emplace_back(HostEvent::PasswordLockedOut{});
    }
}

// Sends a parting message on a channel that is about to be dropped; a failure changes nothing.
runtime::awaitable<void> say_bye(session::channel::Sender& sender, std::string reason) {
    const SessionMsg bye = SessionMsg::Bye{std::move(reason)};
    (void)co_await sender.send(bye);
}

}  // namespace

boost::asio::awaitable<SignIn> sign_in(session::Stream stream, SharedState& shared,
                                       const runtime::WatchReceiver<PasswordSlot>& password,
                                       std::uint32_t id, relay::client::Token token,
                                       SignInProgress& progress) {
    auto reading = session::read_auth_hello(stream);
    auto read = co_await runtime::timeout(HELLO_LIMIT, std::move(reading));
    if (!read) co_return SignIn::Abandoned{};
    auto& hello = *read;
    if (!hello && std::holds_alternative<SessionError::Closed>(hello.error())) {
        co_return SignIn::Abandoned{};
    }
    if (!hello) co_return SignIn::Failed{std::move(hello.error())};
    const auto mode = hello->mode;
    progress.mode = mode;

    std::optional<Secret> secret;
    {
        auto guard = shared.lock();
        if (!guard) co_return SignIn::Failed{SessionError::Closed{}};
        if (mode == AuthMode::Code) {
            secret.emplace((*guard)->code);
        } else if (!(*guard)->password_locked) {
            if (auto key = password.borrow()) secret.emplace(std::move(*key));
        }
    }
    if (!secret) co_return SignIn::Refused{mode};  // the stream closes unanswered

    auto exchanging = session::handshake(std::move(stream), session::Role::Host, std::move(*secret),
                                         id, token, &progress.confirmation_sent);
    auto exchanged = co_await runtime::timeout(KEY_EXCHANGE_LIMIT, std::move(exchanging));
    if (exchanged && *exchanged) co_return SignIn::Finished{mode, std::move(*exchanged)};
    // Whatever kept the viewer from confirming (a wrong key, a hang-up, another record, silence)
    // is one guess checked against the host's confirmation: all of it counts as a wrong secret.
    if (progress.confirmation_sent) {
        co_return SignIn::Finished{mode,
                                   std::unexpected(SessionError(SessionError::WrongSecret{}))};
    }
    // Before it, the viewer hung up, sent what no exchange takes, or said nothing in time.
    co_return SignIn::Abandoned{.after_hello = true};
}

boost::asio::awaitable<std::optional<std::string>> run_session(
    const HostServiceConfig& config, const DeviceFactory& open_devices, EventSender& events,
    const HostControl& control, SharedState& shared, std::vector<HostEvent>& collected,
    std::uint32_t id, relay::client::Token token) {
    // An end request made while no session ran is not meant for this viewer.
    control.end->discard_stored();

    // A relay that takes the join and never answers would otherwise hold the one session that
    // may run, and no viewer could sign in again; the sign-in limit bounds the join as well.
    auto joining = relay::client::join(config.relay, token);
    auto answered = co_await runtime::timeout(SIGN_IN_LIMIT, std::move(joining));
    auto joined = answered ? std::move(*answered)
                           : std::expected<relay::client::Connection, relay::client::ClientError>(
                                 std::unexpect, relay::client::ClientError::Timeout{});
    if (!joined) {
        VLOG_WARN(TARGET, "join failed: {}", joined.error().message());
        co_return std::nullopt;
    }

    SignInProgress progress;
    auto outcome = co_await runtime::timeout(
        SIGN_IN_LIMIT, sign_in(std::move(*joined), shared, control.password, id, token, progress));
    if (!outcome) {
        if (progress.mode && progress.confirmation_sent) {
            count_wrong_secret(*progress.mode, shared, collected);
        } else {
            VLOG_INFO(TARGET, "sign-in timed out");
        }
        co_return std::nullopt;
    }
    if (const auto* abandoned = std::get_if<SignIn::Abandoned>(&*outcome)) {
        // Counted like a wrong secret of its mode (the code's when the hello never came): a
        // stranger who holds the one sign-in slot without signing in is seen and limited like one
        // who guesses.
        if (abandoned->after_hello) {
            VLOG_INFO(TARGET, "sign-in abandoned before the end of the key exchange");
        } else {
            VLOG_INFO(TARGET, "sign-in abandoned before the viewer's hello");
        }
        count_wrong_secret(progress.mode.value_or(AuthMode::Code), shared, collected);
        co_return std::nullopt;
    }
    if (auto* failed = std::get_if<SignIn::Failed>(&*outcome)) {
        VLOG_WARN(TARGET, "sign-in failed: {}", failed->error.message());
        // An unreadable hello holds the slot as long as a missing one, and counts the same; a
        // hello of another sign-in version is a viewer this host cannot serve, not a guess.
        if (!std::holds_alternative<SessionError::Version>(failed->error)) {
            count_wrong_secret(AuthMode::Code, shared, collected);
        }
        co_return std::nullopt;
    }
    if (auto* refused = std::get_if<SignIn::Refused>(&*outcome)) {
        VLOG_INFO(TARGET, "{} sign-in refused", proto::messages::to_string(refused->mode));
        co_return std::nullopt;
    }
    auto& finished = std::get<SignIn::Finished>(*outcome);
    if (!finished.result) {
        if (std::holds_alternative<SessionError::WrongSecret>(finished.result.error())) {
            count_wrong_secret(finished.mode, shared, collected);
        } else {
            VLOG_WARN(TARGET, "handshake failed: {}", finished.result.error().message());
        }
        co_return std::nullopt;
    }
    auto& halves = *finished.result;
    const bool password = finished.mode == AuthMode::Password;

    if (!password && config.ask_approval) {
        auto [reply, answer] = runtime::oneshot<bool>();
        HostEvent ask = HostEvent::Ask{std::move(reply)};
        co_await events.send(std::move(ask));  // a closed channel drops the reply: no
        const auto allowed = co_await runtime::timeout(APPROVAL_LIMIT, answer.recv());
        if (!allowed || !*allowed || !**allowed) {
            co_await say_bye(halves.sender, "declined by host");
            co_return std::string("declined");
        }
    }

    auto devices = (*open_devices)();
    if (!devices) {
        co_await say_bye(halves.sender, "host cannot share its screen");
        co_return devices.error().message();
    }

    HostEvent started = HostEvent::Started{password};
    co_await events.send(std::move(started));

    auto [asks, asked] = runtime::channel<host::PermissionAsk>(ASK_CAPACITY);
    runtime::spawn(forward_asks(std::move(asked), events));

    std::optional<host::AskSender> ask_sender(std::move(asks));
    auto ended = co_await host::run_host(
        std::move(halves.sender), std::move(halves.receiver), std::move(devices->screen),
        std::move(devices->input), config.device_name, config.fps, config.view_only,
        std::move(ask_sender), stop_requested(control.stop, control.end));
    if (!ended) co_return ended.error().message();
    co_return host::to_string(*ended);
}

}  // namespace peer::service
