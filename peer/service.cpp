#include "peer/service.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "peer/session.hpp"
#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace peer::service {

namespace {

using proto::messages::RelayErrorCode;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;
using relay::client::ClientError;

constexpr const char* TARGET = "peer::service";

// The keep-alive period of the registered connection.
constexpr runtime::Duration KEEP_ALIVE = std::chrono::seconds(30);
// Relay answers the reader may hold before it stops reading.
constexpr std::size_t RELAY_CAPACITY = 8;

// True for the kinds of answer the registered connection carries: a viewer's announcement, a
// keep-alive answer and a refusal.
bool is_announcement(std::size_t kind) {
    return kind == RelayResponse(RelayResponse::Incoming{}).index() ||
           kind == RelayResponse(RelayResponse::Pong{}).index() ||
           kind == RelayResponse(RelayResponse::Error{}).index();
}

// A successful registration: the control connection, the device ID and, after an account-aware
// registration, the relay's verdict on the account.
struct Registration {
    relay::client::Connection connection;
    std::uint32_t id = 0;
    std::optional<proto::messages::AccountState> account;
};

using RegisterResult = std::expected<Registration, ClientError>;

// Registers as the link asks: plainly (forced, or no assertion known yet), or account-aware
// with or without an account.
runtime::awaitable<RegisterResult> register_device(const HostServiceConfig& config,
                                                   const AccountLink& link, bool plain) {
    if (plain || std::holds_alternative<AccountLink::Unknown>(link)) {
        auto registered = co_await relay::client::register_(config.relay, config.device_key);
        if (!registered) co_return std::unexpected(std::move(registered.error()));
        co_return Registration{std::move(registered->connection), registered->id, std::nullopt};
    }
    std::optional<proto::messages::AccountClaim> account;
    if (const auto* linked = std::get_if<AccountLink::Linked>(&link)) {
        account = proto::messages::AccountClaim{linked->assertion, linked->device_name};
    }
    auto registered =
        co_await relay::client::register_v2(config.relay, config.device_key, std::move(account));
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    co_return Registration{std::move(registered->connection), registered->id, registered->account};
}

// Completes once the stop flag is true or its sender is gone.
runtime::awaitable<void> stop_raised(runtime::WatchReceiver<bool>& stop) {
    bool sender_alive = true;
    while (sender_alive && !stop.borrow()) sender_alive = co_await stop.changed();
}

// A registration that a stop cuts short: nothing when the stop came first. A relay that accepts
// the connection and then stays silent would otherwise keep the service from ever stopping.
runtime::awaitable<std::optional<RegisterResult>> register_unless_stopped(
    const HostServiceConfig& config, const AccountLink& link, bool plain,
    runtime::WatchReceiver<bool>& stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await (register_device(config, link, plain) || stop_raised(stop));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

// Waits out a back-off after a failed registration; a change of the stop flag (or its sender's
// departure) and a lock-out end it early.
runtime::awaitable<void> back_off_wait(runtime::Duration back_off,
                                       runtime::WatchReceiver<bool>& stop, SharedState& shared) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (runtime::sleep(back_off) || stop.changed() || shared.lockout_notice().notified());
}

bool is_protocol_refusal(const ClientError& error) {
    const auto* refused = std::get_if<ClientError::Refused>(&error);
    return refused != nullptr && refused->code == RelayErrorCode::Protocol;
}

// Events are sent from named values throughout: g++ 12 destroys a braced temporary that lives
// across a co_await twice. A closed event channel drops the event and nothing else changes.

// Why the registered loop was left: nothing for a stop, link change or lock-out (the next cycle
// decides), or the error that lost the connection.
using LoopEnd = std::expected<void, PeerError>;

// Everything the registered loop works with.
struct Registered {
    const HostServiceConfig& config;
    const DeviceFactory& open_devices;
    EventSender& events;
    HostControl& control;
    const std::shared_ptr<SharedState>& shared;
    std::uint32_t id;
};

// The lock check after each event: true when code sign-ins are locked and the loop is to end.
std::expected<bool, PeerError> locked(SharedState& shared) {
    auto guard = shared.lock();
    if (!guard) return std::unexpected(PeerError::Worker{});
    return (*guard)->locked;
}

// Joins the viewer behind `token` and hangs up at once, so that it hears a refusal instead of
// waiting for a host that is busy with another viewer. The hang-up closes only the host's
// sending side and reads on until the viewer has gone: a connection closed with the viewer's
// sign-in still unread would be reset, and the reset can overtake the refusal on its way to the
// viewer, which would then report a broken connection instead.
runtime::awaitable<void> join_and_hang_up(std::string relay, relay::client::Token token) {
    auto joined = co_await relay::client::join(std::move(relay), token);
    if (!joined) co_return;
    VLOG_INFO(TARGET, "a viewer asked while a session runs: turned away");
    relay::client::Connection& connection = *joined;
    boost::system::error_code ignored;
    connection.shutdown(relay::client::Connection::shutdown_send, ignored);
    // A relay that does not pass the half-close on leaves the viewer waiting for the full one:
    // that wait is kept short.
    (void)co_await runtime::timeout(
        TURN_AWAY_PARTING, [](relay::client::Connection& connection) -> runtime::awaitable<void> {
            std::array<std::uint8_t, 512> unread{};
            for (;;) {
                const auto [error, n] = co_await connection.async_read_some(
                    boost::asio::buffer(unread), boost::asio::as_tuple(boost::asio::use_awaitable));
                if (error) co_return;
            }
        }(connection));
}

// Turns away the viewer behind `token`, then those waiting in line, until the line is empty.
runtime::awaitable<void> turn_away(std::string relay, relay::client::Token token,
                                   std::shared_ptr<SharedState> shared) {
    for (;;) {
        auto turning = join_and_hang_up(relay, token);
        (void)co_await runtime::timeout(TURN_AWAY_LIMIT, std::move(turning));
        auto guard = shared->lock();
        if (!guard) co_return;
        auto& line = (*guard)->awaiting_turn_away;
        if (line.empty()) {
            --(*guard)->turning_away;
            co_return;
        }
        token = line.front();
        line.pop_front();
    }
}

// Starts a session for the viewer behind `token` unless one runs (the viewer is then turned
// away) or code sign-ins are locked. True when the lock check is due (a viewer was accepted).
std::expected<bool, PeerError> accept_viewer(const Registered& r,
                                             const relay::client::Token& token) {
    bool refuse = false;
    {
        auto guard = r.shared->lock();
        if (!guard) return std::unexpected(PeerError::Worker{});
        if ((*guard)->locked) return false;
        if ((*guard)->busy) {
            if ((*guard)->turning_away >= MAX_TURNING_AWAY) {
                auto& line = (*guard)->awaiting_turn_away;
                if (line.size() < MAX_AWAITING_TURN_AWAY) line.push_back(token);
                return false;
            }
            ++(*guard)->turning_away;
            refuse = true;
        } else {
            (*guard)->busy = true;
        }
    }
    if (refuse) {
        runtime::spawn(turn_away(r.config.relay, token, r.shared));
        return false;
    }
    runtime::spawn(session(r.config, r.open_devices, r.events, r.control, r.shared, r.id, token));
    return true;
}

// Writes one keep-alive frame on the control connection.
runtime::awaitable<LoopEnd> ping(relay::client::Connection& connection) {
    const RelayRequest request = RelayRequest::Ping{};
    auto body = proto::encode(request);
    if (!body) co_return std::unexpected(PeerError(session::SessionError(std::move(body.error()))));
    if (auto written = co_await proto::frame::write_frame(connection, *body); !written) {
        co_return std::unexpected(PeerError(session::SessionError(std::move(written.error()))));
    }
    co_return LoopEnd{};
}

// Serves the registered connection until a stop, a link change, a lock-out or a failure.
runtime::awaitable<LoopEnd> registered_loop(const Registered& r,
                                            relay::client::Connection connection) {
    const auto control_connection =
        std::make_shared<relay::client::Connection>(std::move(connection));
    auto [relay_tx, relay_rx] = runtime::channel<RelayItem>(RELAY_CAPACITY);
    const runtime::AbortOnDrop reader(
        runtime::spawn_task(relay_reader(control_connection, std::move(relay_tx))));
    // Closing both directions ends the reader's read at once, whichever way the loop is left.
    struct Hangup {
        relay::client::Connection& connection;
        ~Hangup() {
            boost::system::error_code ignored;
            connection.shutdown(relay::client::Connection::shutdown_both, ignored);
        }
    } const hangup{*control_connection};

    runtime::Ticker keep_alive(KEEP_ALIVE, runtime::MissedTick::Burst);
    keep_alive.try_tick();  // the first ping goes out one period after the registration
    bool link_watched = true;
    bool password_watched = true;
    auto& control = r.control;

    for (;;) {
        auto event =
            co_await runtime::select(control.stop, runtime::when(link_watched, control.link),
                                     runtime::when(password_watched, control.password), keep_alive,
                                     relay_rx, r.shared->lockout_notice());
        switch (event.index()) {
            case 0:  // stop changed, or its sender is gone
                if (!std::get<0>(event) || control.stop.borrow()) co_return LoopEnd{};
                break;
            case 1:  // the link changed: register again with it
                if (std::get<1>(event)) co_return LoopEnd{};
                link_watched = false;
                continue;
            case 2:  // the password changed: password sign-ins start afresh
                if (!std::get<2>(event)) {
                    password_watched = false;
                    continue;
                }
                {
                    auto guard = r.shared->lock();
                    if (!guard) co_return std::unexpected(PeerError::Worker{});
                    (*guard)->password_limiter = session::limiter::AttemptLimiter{};
                    (*guard)->password_locked = false;
                }
                break;
            case 3:
                if (auto sent = co_await ping(*control_connection); !sent) co_return sent;
                break;
            case 4: {
                auto item = std::get<4>(std::move(event));
                if (!item) co_return std::unexpected(PeerError(ClientError::Closed{}));
                if (!*item) co_return std::unexpected(std::move(item->error()));
                if (const auto* incoming = std::get_if<RelayResponse::Incoming>(&**item)) {
                    auto accepted = accept_viewer(r, incoming->token);
                    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
                    if (!*accepted) continue;  // ignored viewer: no lock check
                }
                // Every other answer on this connection is of no use here.
                break;
            }
            case 5:  // a session has locked code sign-ins
                break;
        }
        auto is_locked = locked(*r.shared);
        if (!is_locked) co_return std::unexpected(std::move(is_locked.error()));
        if (*is_locked) co_return LoopEnd{};
    }
}

}  // namespace

runtime::Duration next_back_off(runtime::Duration back_off) {
    return std::min(back_off * 2, MAX_BACK_OFF);
}

std::optional<SharedState::Guard> SharedState::lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, std::move(lock));
}

void SharedState::lock_out(Guard& guard) {
    guard->locked = true;
    lockout_.notify_one();
}

boost::asio::awaitable<void> relay_reader(std::shared_ptr<relay::client::Connection> connection,
                                          runtime::Sender<RelayItem> tx) {
    for (;;) {
        auto frame = co_await proto::frame::read_frame(*connection);
        std::optional<RelayItem> item;
        if (!frame) {
            item.emplace(std::unexpect, session::SessionError(std::move(frame.error())));
        } else if (!*frame) {
            item.emplace(std::unexpect, ClientError::Closed{});
        } else if (const auto kind = proto::response_kind(**frame);
                   kind && !is_announcement(*kind)) {
            continue;  // dropped before it is decoded: a device list can be a whole frame of names
        } else if (auto response = proto::decode<RelayResponse>(**frame); !response) {
            item.emplace(std::unexpect, session::SessionError(std::move(response.error())));
        } else {
            item.emplace(std::move(*response));
        }
        const bool failed = !item->has_value();
        const bool delivered = co_await tx.send(std::move(*item));
        if (!delivered || failed) co_return;
    }
}

boost::asio::awaitable<void> session(HostServiceConfig config, DeviceFactory open_devices,
                                     EventSender events, HostControl control,
                                     std::shared_ptr<SharedState> shared, std::uint32_t id,
                                     relay::client::Token token) {
    std::vector<HostEvent> collected;
    const auto reason =
        co_await run_session(config, open_devices, events, control, *shared, collected, id, token);
    std::optional<std::string> fresh;
    {
        auto guard = shared->lock();
        if (!guard) co_return;  // nothing is told, and the service will end
        (*guard)->busy = false;
        if (reason) {
            (*guard)->code = session::code::Code::generate();
            (*guard)->code_limiter.streak = 0;
            fresh.emplace((*guard)->code.text());
        }
    }
    for (auto& event : collected) co_await events.send(std::move(event));
    if (reason) {
        HostEvent ended = HostEvent::Ended{*reason};
        co_await events.send(std::move(ended));
    }
    if (fresh) {
        HostEvent code = HostEvent::Code{std::move(*fresh)};
        co_await events.send(std::move(code));
    }
}

boost::asio::awaitable<std::expected<void, PeerError>> run_host_service(HostServiceConfig config,
                                                                        DeviceFactory open_devices,
                                                                        EventSender events,
                                                                        HostControl control) {
    auto first = session::code::Code::generate();
    HostEvent announced = HostEvent::Code{std::string(first.text())};
    co_await events.send(std::move(announced));
    const auto shared = std::make_shared<SharedState>(std::move(first));
    runtime::Duration back_off = FIRST_BACK_OFF;
    bool plain = false;

    for (;;) {
        // A stop sender that went away without raising the flag still means stop: otherwise
        // every later wait on it would end at once and the service would spin.
        if (control.stop.borrow() || control.stop.sender_gone()) {
            co_return std::expected<void, PeerError>{};
        }
        if (auto is_locked = locked(*shared); !is_locked) {
            co_return std::unexpected(std::move(is_locked.error()));
        } else if (*is_locked) {
            co_return std::expected<void, PeerError>{};
        }

        const AccountLink link = control.link.borrow_and_update();
        auto attempt = co_await register_unless_stopped(config, link, plain, control.stop);
        if (!attempt) continue;  // the cycle start sees the stop
        auto& registered = *attempt;
        if (!registered) {
            if (!plain && is_protocol_refusal(registered.error())) {
                VLOG_INFO(TARGET, "relay predates accounts; registering without one");
                plain = true;
                continue;
            }
            HostEvent offline = HostEvent::Offline{registered.error().message()};
            co_await events.send(std::move(offline));
            co_await back_off_wait(back_off, control.stop, *shared);
            back_off = next_back_off(back_off);
            continue;
        }

        if (registered->account) {
            HostEvent account = HostEvent::Account{*registered->account};
            co_await events.send(std::move(account));
        }
        back_off = FIRST_BACK_OFF;
        HostEvent online = HostEvent::Online{registered->id};
        co_await events.send(std::move(online));
        const Registered context{config, open_devices, events, control, shared, registered->id};
        auto left = co_await registered_loop(context, std::move(registered->connection));
        if (!left) {
            HostEvent offline = HostEvent::Offline{left.error().message()};
            co_await events.send(std::move(offline));
            co_await runtime::sleep(back_off);
        }
    }
}

}  // namespace peer::service
