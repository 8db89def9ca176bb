#include "relayd/server.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "logging/log.hpp"
#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "relay/account.hpp"
#include "relay/challenge.hpp"
#include "relay/device_key.hpp"
#include "relayd/bridge.hpp"
#include "relayd/store.hpp"

namespace relayd {

std::string_view message(ServerError error) {
    switch (error) {
        case ServerError::AddressInUse:
            return "the address is already in use (is another relay running?)";
        case ServerError::CannotListen:
            return "cannot listen on the address";
        case ServerError::Registry:
            return "the device registry cannot be read";
    }
    return "unknown server error";
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::messages::AccountState;
using proto::messages::RelayErrorCode;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;
using Token = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "relayd";

// The largest request a client sends is a RegisterV2 with an assertion (at most 1024 bytes) and a
// device name (64 characters); anything far beyond is not a request of this protocol, and
// refusing it before reading keeps every connection's memory small.
constexpr std::uint32_t kMaxRequest = 8 * 1024;
// What a refused client may still send before the relay hangs up on it, and for how long: long
// enough for the refusal to arrive rather than a reset, short enough that refusals cost little.
constexpr std::size_t kRefusalDrain = 16 * 1024;
constexpr auto kRefusalLinger = std::chrono::milliseconds(500);
// Answers waiting for a connection that does not read them; more and it is closed. A host's
// control connection needs one Pong per Ping and an Incoming per viewer, and a crowd of viewers
// asking at once queues an Incoming each before the first is written: counted in bytes, the
// bound takes thousands of those (a few dozen bytes each) yet keeps a stalled client's memory
// small, while the write deadline finds a client that stopped reading.
constexpr std::size_t kOutboxBytes = 64 * 1024;
constexpr int kControlSendBuffer = 16 * 1024;

// One accepted connection. Its socket's executor is the connection's own strand: every use of
// the socket and of the outbox happens there, except once a viewer is paired, when the host's
// coroutine owns both sockets.
struct Conn {
    Conn(tcp::socket s, std::shared_ptr<Admission> a, Admission::Ticket t,
         std::chrono::steady_clock::duration write)
        : socket(std::move(s)), admission(std::move(a)), ticket(std::move(t)), write_limit(write) {}
    tcp::socket socket;
    // Kept for the ticket, which is released into it: a connection whose last owner is a
    // queued write may outlive the server's state.
    std::shared_ptr<Admission> admission;
    Admission::Ticket ticket;
    // Writes go through send(), so that a Pong and an Incoming never interleave; at most
    // kOutboxBytes wait, and a write that takes longer than `write_limit` closes the connection.
    std::deque<proto::Bytes> outbox;
    std::size_t outbox_bytes = 0;
    bool writing = false;
    const std::chrono::steady_clock::duration write_limit;
    // The strand that uses the socket: its own until a host's coroutine takes it over for a
    // session. Under the server's mutex; stop() closes the socket there, never beside it.
    asio::any_io_executor owner = socket.get_executor();
    // A viewer's wait for its host's Join; only ever used on the connection's own strand (the
    // socket's executor), also once a host has taken the socket over.
    asio::steady_timer parked{socket.get_executor()};

    // Ends a viewer's wait at once (the host joined, or the relay stops) rather than when the
    // token expires, so that nothing holds the connection and the server's state until then.
    void unpark(const std::shared_ptr<Conn>& self) {
        asio::post(socket.get_executor(), [self] { self->parked.cancel(); });
    }

    void close() {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};
using ConnPtr = std::shared_ptr<Conn>;

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
    std::array<std::uint8_t, N> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

std::optional<Network> network_of_peer(const tcp::socket& socket, unsigned ipv6_prefix) {
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) return std::nullopt;
    return network_of(endpoint.address(), ipv6_prefix);
}

}  // namespace

struct Server::State {
    State(asio::any_io_executor ex, ServerOptions server_options, std::unique_ptr<Store> owner)
        : executor(std::move(ex)),
          acceptor(asio::make_strand(executor)),
          options(std::move(server_options)),
          store(std::move(owner)),
          admission(std::make_shared<Admission>(options.limits)) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    const ServerOptions options;
    const std::unique_ptr<Store> store;
    const std::shared_ptr<Admission> admission;

    std::atomic<std::uint64_t> registrations{0};
    std::atomic<std::uint64_t> sessions_started{0};
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> refused_curtly{0};
    std::atomic<std::uint64_t> rate_limited{0};
    std::atomic<std::uint64_t> dropped_hosts{0};
    std::atomic<std::uint64_t> sessions_refused{0};
    std::atomic<std::uint64_t> new_keys_refused{0};
    std::atomic<std::uint64_t> forgotten{0};

    // A viewer whose host has been told of it, waiting for the host's Join.
    struct Waiting {
        ConnPtr viewer;
        std::uint32_t id = 0;
    };

    // Everything below is read and changed under `mutex` only, and never awaited under it.
    mutable std::mutex mutex;
    std::unordered_map<std::uint32_t, ConnPtr> hosts;  // control connections by device ID
    std::map<Token, Waiting> waiting;
    std::vector<std::weak_ptr<Conn>> connections;  // every connection, to close them at the end
    std::size_t pruned_at = 64;
    std::size_t sessions = 0;
    bool stopped = false;

    // The pause between sweeps of quiet addresses, and between upkeeps of the registry; used on
    // the acceptor's strand only, where stop() cancels them with the acceptor.
    asio::steady_timer sweep_tick{acceptor.get_executor()};
    asio::steady_timer upkeep_tick{acceptor.get_executor()};
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

// Takes the message by value: a temporary message inside a co_await expression may be destroyed
// twice by g++ 12, so callers pass values that become the parameter directly.
asio::awaitable<void> send(ConnPtr conn, RelayResponse message) {
    using namespace asio::experimental::awaitable_operators;
    auto body = proto::encode(message);
    if (!body) co_return;
    if (conn->outbox_bytes + body->size() > kOutboxBytes) {
        // The client has not taken its answers for a long while: it is gone or stalling.
        conn->outbox.clear();
        conn->outbox_bytes = 0;
        conn->close();
        co_return;
    }
    conn->outbox_bytes += body->size();
    conn->outbox.push_back(std::move(*body));
    if (conn->writing) co_return;  // the active writer sends it in turn
    conn->writing = true;
    asio::steady_timer deadline(conn->socket.get_executor());
    while (!conn->outbox.empty()) {
        const auto frame = std::move(conn->outbox.front());
        conn->outbox.pop_front();
        conn->outbox_bytes -= frame.size();
        deadline.expires_after(conn->write_limit);
        const auto written =
            co_await (proto::frame::write_frame(conn->socket, frame) || deadline.async_wait(use));
        if (written.index() == 1 || !std::get<0>(written)) {
            conn->outbox.clear();
            conn->outbox_bytes = 0;
            conn->close();
        }
    }
    conn->writing = false;
}

// Queues an answer on the connection's own strand without waiting for it to be written, so
// that the caller's deadlines go on running while a slow client takes it.
void queue_send(const ConnPtr& conn, RelayResponse message) {
    asio::co_spawn(conn->socket.get_executor(), send(conn, std::move(message)), asio::detached);
}

void post_close(const ConnPtr& conn) {
    asio::post(conn->socket.get_executor(), [conn] { conn->close(); });
}

// Answers with a refusal and hangs up: the sending side is shut at once, and what the client
// still sends (its request's rest, a flood) is read and dropped for a moment, bounded in bytes
// and time, so that the refusal reaches it instead of a reset.
asio::awaitable<void> refuse(ConnPtr conn, RelayErrorCode code) {
    using namespace asio::experimental::awaitable_operators;
    co_await send(conn, RelayResponse::Error{code});
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto drain = [](ConnPtr c) -> asio::awaitable<void> {
        std::array<std::uint8_t, 4096> sink{};
        std::size_t total = 0;
        while (total < kRefusalDrain) {
            const auto [error, n] = co_await c->socket.async_read_some(asio::buffer(sink), use);
            if (error) co_return;
            total += n;
        }
    };
    asio::steady_timer linger(conn->socket.get_executor(), kRefusalLinger);
    co_await (drain(conn) || linger.async_wait(use));
    conn->close();
}

// Refuses a connection without waiting for anything: what the client already sent is read (so
// that closing sends no reset in front of the answer), the answer is written if the socket takes
// it at once, and the connection is closed.
void refuse_curtly(tcp::socket& socket, RelayErrorCode code) {
    const int fd = socket.native_handle();
    std::array<std::uint8_t, 4096> sink{};
    for (std::size_t drained = 0; drained < kRefusalDrain;) {
        const auto n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
    if (const auto body = proto::encode(RelayResponse(RelayResponse::Error{code}))) {
        std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(body->size() >> 24),
                                        static_cast<std::uint8_t>(body->size() >> 16),
                                        static_cast<std::uint8_t>(body->size() >> 8),
                                        static_cast<std::uint8_t>(body->size())};
        frame.insert(frame.end(), body->begin(), body->end());
        (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// Reads and drops everything until the peer goes away (faults only).
asio::awaitable<void> drain_forever(ConnPtr conn) {
    std::array<std::uint8_t, 4096> sink{};
    for (;;) {
        const auto [error, n] = co_await conn->socket.async_read_some(asio::buffer(sink), use);
        (void)n;
        if (error) co_return;
    }
}

// Whether a request takes a token of its network's request allowance.
enum class Metered { Yes, No };

// One request, or nullopt when the connection ended or the request was refused (over the size
// limit or undecodable: Protocol; over the network's rate: RateLimited).
asio::awaitable<std::optional<RelayRequest>> read_request(StatePtr state, ConnPtr conn,
                                                          Metered metered) {
    std::array<std::uint8_t, 4> header{};
    const auto [error, n] = co_await asio::async_read(conn->socket, asio::buffer(header), use);
    (void)n;
    if (error) co_return std::nullopt;
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                                 (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > kMaxRequest) {
        VLOG_DEBUG(kTarget, "oversized request of {} bytes refused", length);
        co_await refuse(conn, RelayErrorCode::Protocol);
        co_return std::nullopt;
    }
    std::vector<std::uint8_t> body(length);
    const auto [body_error, m] = co_await asio::async_read(conn->socket, asio::buffer(body), use);
    (void)m;
    if (body_error) co_return std::nullopt;
    if (metered == Metered::Yes && !state->admission->take_request(conn->ticket.network())) {
        state->rate_limited.fetch_add(1, std::memory_order_relaxed);
        co_await refuse(conn, RelayErrorCode::RateLimited);
        co_return std::nullopt;
    }
    auto request = proto::decode<RelayRequest>(body);
    if (!request) {
        VLOG_DEBUG(kTarget, "undecodable request refused");
        co_await refuse(conn, RelayErrorCode::Protocol);
        co_return std::nullopt;
    }
    co_return std::move(*request);
}

struct Next {
    std::optional<RelayRequest> request;
    // The deadline passed first; the connection is closed.
    bool timed_out = false;
};

// The next request within `limit`; a connection that stays silent that long is closed.
asio::awaitable<Next> next_request(StatePtr state, ConnPtr conn,
                                   std::chrono::steady_clock::duration limit,
                                   Metered metered = Metered::Yes) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(conn->socket.get_executor(), limit);
    auto result = co_await (read_request(state, conn, metered) || deadline.async_wait(use));
    if (result.index() == 1) {
        conn->close();
        co_return Next{std::nullopt, true};
    }
    co_return Next{std::move(std::get<0>(result)), false};
}

// Waits for the client's proof of `message` under `key`; refuses otherwise.
asio::awaitable<bool> check_proof(StatePtr state, ConnPtr conn,
                                  std::span<const std::uint8_t> message, Key key) {
    const auto next = co_await next_request(state, conn, state->options.deadlines.request);
    if (!next.request) co_return false;
    const auto* proof = std::get_if<RelayRequest::Proof>(&*next.request);
    if (proof == nullptr) {
        co_await refuse(conn, RelayErrorCode::Protocol);
        co_return false;
    }
    if (proof->signature.size() != 64 ||
        !relay::verify(key, message,
                       std::span<const std::uint8_t, 64>(proof->signature.data(), 64))) {
        co_await refuse(conn, RelayErrorCode::BadProof);
        co_return false;
    }
    co_return true;
}

// The claims of an assertion that the account server signed and that has not expired.
std::optional<relay::account::Claims> check_assertion(const Server::State& state,
                                                      const std::string& assertion) {
    if (!state.options.account_server) return std::nullopt;
    const auto parts = relay::account::split(assertion);
    if (!parts || !relay::verify(*state.options.account_server, parts->payload, parts->signature)) {
        return std::nullopt;
    }
    auto claims = relay::account::claims(parts->payload);
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    if (!claims || claims->expires_at < now) return std::nullopt;
    return std::move(*claims);
}

// Makes `conn` the device's control connection; an older registration of the device is closed.
// Done before the registration is answered, so a viewer who learns the ID at once finds the host.
void hold(Server::State& state, const ConnPtr& conn, std::uint32_t id) {
    ConnPtr old;
    {
        const std::lock_guard lock(state.mutex);
        auto& slot = state.hosts[id];
        old = std::exchange(slot, conn);
    }
    if (old && old != conn) {
        VLOG_WITH(logging::Level::Info, kTarget, logging::fields("id", id),
                  "registration replaced by a newer one");
        post_close(old);
    }
}

// Keeps a registered host's control connection: answers pings until the host goes away, stays
// silent too long, stops taking its answers, or is replaced. Its Pings come out of its own
// allowance, never its network's, so that a neighbour's flood cannot cost it its registration;
// past the allowance the next Ping is read only when its turn comes.
asio::awaitable<void> control(StatePtr state, ConnPtr conn, std::uint32_t id) {
    Bucket pings(state->options.limits.pings_per_second, state->options.limits.ping_burst);
    asio::steady_timer turn(conn->socket.get_executor());
    for (;;) {
        if (const auto wait = pings.wait(Bucket::Clock::now());
            wait > Bucket::Clock::duration::zero()) {
            turn.expires_after(wait);
            co_await turn.async_wait(use);
        }
        const auto next =
            co_await next_request(state, conn, state->options.deadlines.registration, Metered::No);
        if (next.timed_out) {
            state->dropped_hosts.fetch_add(1, std::memory_order_relaxed);
            VLOG_WITH(logging::Level::Info, kTarget, logging::fields("id", id),
                      "host silent too long; registration dropped");
        }
        if (!next.request) break;
        if (!std::holds_alternative<RelayRequest::Ping>(*next.request)) {
            co_await refuse(conn, RelayErrorCode::Protocol);
            break;
        }
        (void)pings.take(Bucket::Clock::now());
        queue_send(conn, RelayResponse::Pong{});
    }
    conn->close();
    const std::lock_guard lock(state->mutex);
    if (const auto it = state->hosts.find(id); it != state->hosts.end() && it->second == conn) {
        state->hosts.erase(it);
    }
}

asio::awaitable<void> register_host(StatePtr state, ConnPtr conn, Faults faults, Key key, bool v2,
                                    std::optional<proto::messages::AccountClaim> account) {
    const auto challenge = random_bytes<32>();
    co_await send(conn, RelayResponse::Challenge{challenge});
    if (!co_await check_proof(state, conn, relay::register_message(challenge), key)) co_return;
    std::optional<std::uint32_t> id;
    if (const auto known = state->store->known(key)) {
        id = known->id;
        // Registered again: a device in use, kept for good.
        if (!known->kept) state->store->keep(key);
    } else {
        switch (state->admission->take_new_key(conn->ticket.network())) {
            case Admission::NewKey::Allowed:
                break;
            case Admission::NewKey::NetworkOver:
                state->rate_limited.fetch_add(1, std::memory_order_relaxed);
                state->new_keys_refused.fetch_add(1, std::memory_order_relaxed);
                co_await refuse(conn, RelayErrorCode::RateLimited);
                co_return;
            case Admission::NewKey::RelayOver:
                state->new_keys_refused.fetch_add(1, std::memory_order_relaxed);
                co_await refuse(conn, RelayErrorCode::Unavailable);
                co_return;
        }
        auto added = co_await state->store->add(key);
        if (!added) {
            state->admission->give_back_new_key(conn->ticket.network());
            if (added.error() == StoreError::Failed) {
                VLOG_ERROR(kTarget, "registration failed: {}", message(added.error()));
            }
            co_await refuse(conn, RelayErrorCode::Unavailable);
            co_return;
        }
        id = *added;
    }
    auto verdict = AccountState::Unbound;
    std::expected<void, StoreError> stored;
    if (v2) {
        if (!account) {
            stored = co_await state->store->bind(*id, std::nullopt);
        } else if (!state->options.account_server) {
            verdict = AccountState::Disabled;
        } else if (const auto claims = check_assertion(*state, account->assertion);
                   claims && claims->device_key == key) {
            verdict = AccountState::Bound;
            // Cleaned as the client cleans it, so that no listing ever shows more. Built
            // beside the co_await: g++ 12 may destroy a temporary inside one twice.
            std::optional<std::pair<std::string, std::string>> binding;
            binding.emplace(claims->account,
                            proto::messages::clean_device_name(account->device_name));
            stored = co_await state->store->bind(*id, std::move(binding));
        } else {
            verdict = AccountState::Rejected;
        }
    }
    if (!stored) {
        if (stored.error() == StoreError::Failed) {
            VLOG_ERROR(kTarget, "account binding failed: {}", message(stored.error()));
        }
        co_await refuse(conn, RelayErrorCode::Unavailable);
        co_return;
    }
    if (faults.final_answer) {
        co_await send(conn, *faults.final_answer);
        co_await drain_forever(conn);
        co_return;
    }
    // A control connection carries a few bytes a Ping: a small send buffer is plenty, costs the
    // kernel little per host, and fills soon when the host stops reading, so that the write
    // deadline and the bounded outbox find it.
    boost::system::error_code ignored;
    conn->socket.set_option(asio::socket_base::send_buffer_size(kControlSendBuffer), ignored);
    hold(*state, conn, *id);
    state->registrations.fetch_add(1, std::memory_order_relaxed);
    VLOG_WITH(logging::Level::Debug, kTarget, logging::fields("id", *id), "host registered");
    if (v2) {
        co_await send(conn, RelayResponse::RegisteredV2{*id, verdict});
    } else {
        co_await send(conn, RelayResponse::Registered{*id});
    }
    co_await control(state, conn, *id);
}

asio::awaitable<void> connect_viewer(StatePtr state, ConnPtr conn, std::uint32_t id) {
    const auto token = random_bytes<16>();
    ConnPtr host;
    {
        const std::lock_guard lock(state->mutex);
        // A stopping relay parks no one: its stop() has already let the waiting go.
        if (const auto it = state->hosts.find(id); it != state->hosts.end() && !state->stopped) {
            host = it->second;
            state->waiting[token] = Server::State::Waiting{conn, id};
        }
    }
    if (!host) {
        co_await refuse(conn, RelayErrorCode::Offline);
        co_return;
    }
    queue_send(host, RelayResponse::Incoming{token});
    // Parked until the host joins; nothing reads the viewer meanwhile. A token not taken in time
    // is withdrawn and the viewer let go.
    conn->parked.expires_after(state->options.deadlines.token);
    co_await conn->parked.async_wait(use);
    bool expired = false;
    {
        const std::lock_guard lock(state->mutex);
        if (const auto it = state->waiting.find(token);
            it != state->waiting.end() && it->second.viewer == conn) {
            state->waiting.erase(it);
            expired = true;
        }
    }
    if (expired) {
        VLOG_WITH(logging::Level::Debug, kTarget, logging::fields("id", id),
                  "host did not join in time");
        conn->close();
    }
}

// A session's place in its networks' counts, given back when the session ends.
class SessionPlace {
  public:
    SessionPlace(Admission& admission, const Network& viewer, const Network& host)
        : admission_(admission), viewer_(viewer), host_(host) {}
    ~SessionPlace() { admission_.close_session(viewer_, host_); }
    SessionPlace(const SessionPlace&) = delete;
    SessionPlace& operator=(const SessionPlace&) = delete;

  private:
    Admission& admission_;
    const Network viewer_;
    const Network host_;
};

asio::awaitable<void> join_host(StatePtr state, ConnPtr conn, Faults faults, Token token) {
    ConnPtr viewer;
    std::uint32_t id = 0;
    bool over_cap = false;
    {
        const std::lock_guard lock(state->mutex);
        if (const auto it = state->waiting.find(token); it != state->waiting.end()) {
            viewer = std::move(it->second.viewer);
            id = it->second.id;
            state->waiting.erase(it);
            over_cap =
                !state->admission->open_session(viewer->ticket.network(), conn->ticket.network());
            if (!over_cap) {
                viewer->owner = conn->socket.get_executor();
                ++state->sessions;
            }
            viewer->unpark(viewer);
        }
    }
    if (!viewer) {
        co_await refuse(conn, RelayErrorCode::BadToken);
        co_return;
    }
    if (over_cap) {
        // The viewer's own coroutine lets it go when its wait ends; a network that takes part
        // in as many sessions as it may is told so on both sides.
        state->sessions_refused.fetch_add(1, std::memory_order_relaxed);
        state->rate_limited.fetch_add(1, std::memory_order_relaxed);
        queue_send(viewer, RelayResponse::Error{RelayErrorCode::RateLimited});
        co_await refuse(conn, RelayErrorCode::RateLimited);
        co_return;
    }
    const SessionPlace place(*state->admission, viewer->ticket.network(), conn->ticket.network());
    state->sessions_started.fetch_add(1, std::memory_order_relaxed);
    VLOG_WITH(logging::Level::Debug, kTarget, logging::fields("id", id), "session started");
    // The viewer's own coroutine no longer touches its connection: from here on this one owns
    // both.
    co_await send(viewer, RelayResponse::Connected{token});
    co_await send(conn, RelayResponse::Connected{token});
    keep_alive(viewer->socket);
    keep_alive(conn->socket);
    Throttle throttle{state->admission, viewer->ticket.network(), conn->ticket.network(),
                      state->options.limits.session_bytes_per_second};
    co_await bridge(viewer->socket, conn->socket, faults.latency, state->forwarded, throttle);
    viewer->close();
    conn->close();
    {
        const std::lock_guard lock(state->mutex);
        --state->sessions;
    }
    VLOG_WITH(logging::Level::Debug, kTarget, logging::fields("id", id), "session ended");
}

asio::awaitable<void> list_devices(StatePtr state, ConnPtr conn, Faults faults,
                                   std::string assertion) {
    if (!state->options.account_server) {
        co_await refuse(conn, RelayErrorCode::AccountsDisabled);
        co_return;
    }
    const auto claims = check_assertion(*state, assertion);
    if (!claims) {
        co_await refuse(conn, RelayErrorCode::AccountRejected);
        co_return;
    }
    const auto challenge = random_bytes<32>();
    co_await send(conn, RelayResponse::Challenge{challenge});
    if (!co_await check_proof(state, conn, relay::list_message(challenge), claims->device_key)) {
        co_return;
    }
    if (faults.final_answer) {
        co_await send(conn, *faults.final_answer);
        co_await drain_forever(conn);
        co_return;
    }
    RelayResponse::Devices answer;
    if (faults.devices) {
        answer.devices = *faults.devices;
    } else {
        std::string account = claims->account;
        const auto bound = co_await state->store->devices(std::move(account));
        if (!bound) {
            if (bound.error() == StoreError::Failed) {
                VLOG_ERROR(kTarget, "device list failed: {}", message(bound.error()));
            }
            co_await refuse(conn, RelayErrorCode::Unavailable);
            co_return;
        }
        const std::lock_guard lock(state->mutex);
        for (const auto& device : *bound) {
            answer.devices.push_back({device.id, device.name, state->hosts.contains(device.id)});
        }
    }
    co_await send(conn, answer);
}

asio::awaitable<void> serve(StatePtr state, ConnPtr conn, Faults faults) {
    const auto next = co_await next_request(state, conn, state->options.deadlines.request);
    if (!next.request) co_return;
    auto& first = *next.request;
    if (faults.silent) {
        co_await drain_forever(conn);
        co_return;
    }
    if (faults.hang_up) {
        conn->close();
        co_return;
    }
    if (faults.close_mid_frame) {
        // Announces 16 body bytes and sends 3 of them.
        const std::array<std::uint8_t, 7> cut{0, 0, 0, 16, proto::VERSION, 0, 0};
        co_await asio::async_write(conn->socket, asio::buffer(cut), use);
        conn->close();
        co_return;
    }
    if (faults.refuse) {
        co_await refuse(conn, *faults.refuse);
        co_return;
    }
    if (faults.first_answer) {
        co_await send(conn, *faults.first_answer);
        co_await drain_forever(conn);
        co_return;
    }
    if (auto* r = std::get_if<RelayRequest::Register>(&first)) {
        co_await register_host(state, conn, faults, r->key, false, std::nullopt);
    } else if (auto* r2 = std::get_if<RelayRequest::RegisterV2>(&first)) {
        if (faults.old_relay) {
            co_await refuse(conn, RelayErrorCode::Protocol);
        } else {
            co_await register_host(state, conn, faults, r2->key, true, std::move(r2->account));
        }
    } else if (auto* c = std::get_if<RelayRequest::Connect>(&first)) {
        co_await connect_viewer(state, conn, c->id);
    } else if (auto* j = std::get_if<RelayRequest::Join>(&first)) {
        co_await join_host(state, conn, faults, j->token);
    } else if (auto* l = std::get_if<RelayRequest::ListDevices>(&first)) {
        co_await list_devices(state, conn, faults, std::move(l->assertion));
    } else {
        co_await refuse(conn, RelayErrorCode::Protocol);
    }
}

// Keeps the connection where stop() finds it; false once the relay stops.
bool track(Server::State& state, const ConnPtr& conn) {
    const std::lock_guard lock(state.mutex);
    if (state.stopped) return false;
    if (state.connections.size() >= 2 * state.pruned_at) {
        std::erase_if(state.connections, [](const auto& weak) { return weak.expired(); });
        state.pruned_at = std::max<std::size_t>(64, state.connections.size());
    }
    state.connections.push_back(conn);
    return true;
}

asio::awaitable<void> accept_loop(StatePtr state) {
    asio::steady_timer pause(state->acceptor.get_executor());
    auto next_warning = std::chrono::steady_clock::time_point{};
    for (;;) {
        // Each connection gets a strand of its own.
        auto [error, socket] = co_await state->acceptor.async_accept(
            asio::any_io_executor(asio::make_strand(state->executor)), use);
        if (error == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
        if (error) {
            // Out of descriptors or memory: let connections end before taking more, and say so
            // at most once a second.
            if (const auto now = std::chrono::steady_clock::now(); now >= next_warning) {
                next_warning = now + std::chrono::seconds(1);
                VLOG_WARN(kTarget, "accept failed: {}", error.message());
            }
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use);
            continue;
        }
        boost::system::error_code ignored;
        const auto network = network_of_peer(socket, state->options.limits.ipv6_prefix);
        if (!network) continue;  // gone already
        auto admitted = state->admission->admit(*network);
        if (admitted.verdict != Admission::Verdict::Admitted) {
            state->refused.fetch_add(1, std::memory_order_relaxed);
            const bool by_network = admitted.verdict == Admission::Verdict::AddressFull;
            if (by_network) state->rate_limited.fetch_add(1, std::memory_order_relaxed);
            const auto code =
                by_network ? RelayErrorCode::RateLimited : RelayErrorCode::Unavailable;
            if (!admitted.linger) {
                state->refused_curtly.fetch_add(1, std::memory_order_relaxed);
                refuse_curtly(socket, code);
                continue;
            }
            auto conn =
                std::make_shared<Conn>(std::move(socket), state->admission,
                                       std::move(admitted.ticket), state->options.deadlines.write);
            if (!track(*state, conn)) co_return;
            asio::co_spawn(conn->socket.get_executor(), refuse(conn, code), asio::detached);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn =
            std::make_shared<Conn>(std::move(socket), state->admission, std::move(admitted.ticket),
                                   state->options.deadlines.write);
        if (!track(*state, conn)) co_return;
        auto faults = state->options.faults ? state->options.faults() : Faults{};
        asio::co_spawn(conn->socket.get_executor(), serve(state, conn, std::move(faults)),
                       asio::detached);
    }
}

// Forgets addresses that have gone quiet, every few seconds while the relay runs.
asio::awaitable<void> sweep_loop(StatePtr state) {
    for (;;) {
        state->sweep_tick.expires_after(std::chrono::seconds(10));
        const auto [error] = co_await state->sweep_tick.async_wait(use);
        if (error || !state->acceptor.is_open()) co_return;
        state->admission->sweep();
    }
}

// Forgets keys registered once and not since, a few times per period.
asio::awaitable<void> upkeep_loop(StatePtr state) {
    const auto period = state->options.forget_unused_after;
    const auto every = std::clamp<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(period / 4),
        std::chrono::milliseconds(100), std::chrono::hours(1));
    for (;;) {
        state->upkeep_tick.expires_after(every);
        const auto [error] = co_await state->upkeep_tick.async_wait(use);
        if (error || !state->acceptor.is_open()) co_return;
        std::vector<std::uint32_t> online;
        {
            const std::lock_guard lock(state->mutex);
            online.reserve(state->hosts.size());
            for (const auto& [id, conn] : state->hosts) online.push_back(id);
        }
        const auto forgotten = co_await state->store->forget_unused(
            std::chrono::duration_cast<std::chrono::seconds>(period), std::move(online));
        if (forgotten && *forgotten > 0) {
            state->forgotten.fetch_add(*forgotten, std::memory_order_relaxed);
            VLOG_WITH(logging::Level::Info, kTarget, logging::fields("keys", *forgotten),
                      "forgot keys registered once and not since");
        }
    }
}

}  // namespace

Server::Server(std::shared_ptr<State> state, tcp::endpoint endpoint,
               std::shared_ptr<Registry> registry)
    : state_(std::move(state)), endpoint_(endpoint), registry_(std::move(registry)) {}

std::expected<std::unique_ptr<Server>, ServerError> Server::start(
    asio::any_io_executor executor, ServerOptions options, std::shared_ptr<Registry> registry) {
    if (sodium_init() < 0) return std::unexpected(ServerError::CannotListen);
    // Sessions are forwarded with splice(2), which has no MSG_NOSIGNAL: writing into a socket
    // whose peer has gone raises SIGPIPE, which would end the whole process (the relay program,
    // or a test that runs the relay in-process) instead of just that session.
    std::signal(SIGPIPE, SIG_IGN);
    const auto endpoint = options.listen;
    auto store = Store::start(registry);
    if (!store) return std::unexpected(ServerError::Registry);
    auto state =
        std::make_shared<State>(std::move(executor), std::move(options), std::move(*store));
    boost::system::error_code error;
    auto& acceptor = state->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error && endpoint.address().is_v6()) {
        // "[::]" takes IPv4 clients too, as the usual dual-stack listener does.
        acceptor.set_option(asio::ip::v6_only(false), error);
    }
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        return std::unexpected(error == asio::error::address_in_use ? ServerError::AddressInUse
                                                                    : ServerError::CannotListen);
    }
    const auto bound = acceptor.local_endpoint();
    asio::co_spawn(acceptor.get_executor(), accept_loop(state), asio::detached);
    asio::co_spawn(acceptor.get_executor(), sweep_loop(state), asio::detached);
    asio::co_spawn(acceptor.get_executor(), upkeep_loop(state), asio::detached);
    return std::unique_ptr<Server>(new Server(std::move(state), bound, std::move(registry)));
}

Server::~Server() {
    stop();
}

void Server::stop() {
    std::vector<std::pair<ConnPtr, asio::any_io_executor>> open;
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        for (const auto& weak : state_->connections) {
            if (auto conn = weak.lock()) open.emplace_back(conn, conn->owner);
        }
        state_->connections.clear();
    }
    // Every connection is closed as a stopping server closes it; a peer that still had bytes on
    // the way may see a reset instead, which clients take as the same end.
    for (const auto& [conn, owner] : open) {
        asio::post(owner, [conn] { conn->close(); });
        conn->unpark(conn);
    }
    // The acceptor is closed on its strand; waited for unless this is that strand.
    auto close_acceptor = [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        state->sweep_tick.cancel();
        state->upkeep_tick.cancel();
    };
    const auto strand = state_->acceptor.get_executor();
    if (strand.target<asio::strand<asio::any_io_executor>>() != nullptr &&
        strand.target<asio::strand<asio::any_io_executor>>()->running_in_this_thread()) {
        close_acceptor();
    } else {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::post(strand, [close_acceptor, done] {
            close_acceptor();
            done->set_value();
        });
        finished.wait_for(std::chrono::seconds(5));
    }
    std::unordered_map<std::uint32_t, ConnPtr> hosts;
    std::map<Token, State::Waiting> waiting;
    {
        const std::lock_guard lock(state_->mutex);
        hosts.swap(state_->hosts);
        waiting.swap(state_->waiting);
    }
}

Counts Server::counts() const {
    Counts counts;
    {
        const std::lock_guard lock(state_->mutex);
        counts.hosts = state_->hosts.size();
        counts.waiting = state_->waiting.size();
        counts.sessions = state_->sessions;
    }
    counts.connections = state_->admission->open();
    counts.registrations = state_->registrations.load();
    counts.sessions_started = state_->sessions_started.load();
    counts.forwarded_bytes = state_->forwarded.load();
    counts.refused = state_->refused.load();
    counts.refused_curtly = state_->refused_curtly.load();
    counts.rate_limited = state_->rate_limited.load();
    counts.dropped_hosts = state_->dropped_hosts.load();
    counts.sessions_refused = state_->sessions_refused.load();
    counts.networks = state_->admission->networks();
    counts.devices = state_->store->device_count();
    counts.new_keys_refused = state_->new_keys_refused.load();
    counts.forgotten_keys = state_->forgotten.load();
    counts.registry_shed = state_->store->shed();
    return counts;
}

}  // namespace relayd
