#include "tests/support/test_relay.hpp"

#include <sodium.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>

#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "relay/account.hpp"
#include "relay/challenge.hpp"

namespace velto_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::messages::AccountState;
using proto::messages::RelayErrorCode;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;
using Token = std::array<std::uint8_t, 16>;
using Clock = std::chrono::steady_clock;

constexpr auto use = asio::as_tuple(asio::use_awaitable);

// One accepted connection. Writes go through send() so that a Pong and an Incoming on a host's
// control connection never interleave.
struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::deque<proto::Bytes> outbox;
    bool writing = false;

    void close() {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};
using ConnPtr = std::shared_ptr<Conn>;

// A device bound to an account by an account-aware registration.
struct Binding {
    std::string account;
    std::string name;
};

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
    std::array<std::uint8_t, N> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

struct TestRelay::State {
    State(asio::any_io_executor executor, RelayOptions relay_options)
        : strand(asio::make_strand(executor)), acceptor(strand), options(relay_options) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    const RelayOptions options;

    std::mutex faults_mutex;
    RelayFaults faults;
    std::atomic<std::size_t> registrations{0};

    // Everything below is touched on the strand only.
    std::map<std::uint32_t, ConnPtr> hosts;        // registered control connections by device ID
    std::map<Token, ConnPtr> waiting;              // viewers waiting for their host's Join
    std::map<std::uint32_t, Binding> bindings;     // devices bound to an account
    std::vector<std::weak_ptr<Conn>> connections;  // every connection, to close them at the end
    bool stopped = false;

    RelayFaults current_faults() {
        const std::lock_guard lock(faults_mutex);
        return faults;
    }
};

namespace {

using StatePtr = std::shared_ptr<TestRelay::State>;

// Takes the message by value: a temporary message inside a co_await expression may be destroyed
// twice by g++ 12, so callers pass values that become the parameter directly.
asio::awaitable<void> send(ConnPtr conn, RelayResponse message) {
    auto body = proto::encode(message);
    if (!body) {
        co_return;
    }
    conn->outbox.push_back(std::move(*body));
    if (conn->writing) {
        co_return;  // the active writer sends it in turn
    }
    conn->writing = true;
    while (!conn->outbox.empty()) {
        const auto frame = std::move(conn->outbox.front());
        conn->outbox.pop_front();
        if (!co_await proto::frame::write_frame(conn->socket, frame)) {
            conn->outbox.clear();
            conn->close();
        }
    }
    conn->writing = false;
}

// The next request; nullopt when the connection ended or the request was refused (undecodable
// requests are answered with Protocol).
asio::awaitable<std::optional<RelayRequest>> receive(const ConnPtr& conn) {
    const auto frame = co_await proto::frame::read_frame(conn->socket);
    if (!frame || !*frame) {
        co_return std::nullopt;
    }
    auto request = proto::decode<RelayRequest>(**frame);
    if (!request) {
        co_await send(conn, RelayResponse::Error{RelayErrorCode::Protocol});
        co_return std::nullopt;
    }
    co_return std::move(*request);
}

// Reads and drops everything until the peer goes away.
asio::awaitable<void> drain(ConnPtr conn) {
    std::array<std::uint8_t, 4096> sink{};
    for (;;) {
        const auto [error, n] = co_await conn->socket.async_read_some(asio::buffer(sink), use);
        (void)n;
        if (error) {
            co_return;
        }
    }
}

asio::awaitable<void> refuse(ConnPtr conn, RelayErrorCode code) {
    co_await send(conn, RelayResponse::Error{code});
}

// Waits for the client's proof of `message` under `key`; refuses otherwise.
asio::awaitable<bool> check_proof(const ConnPtr& conn, std::span<const std::uint8_t> message,
                                  const relay::DeviceKey::PublicKey& key) {
    const auto request = co_await receive(conn);
    if (!request) {
        co_return false;
    }
    const auto* proof = std::get_if<RelayRequest::Proof>(&*request);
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
std::optional<relay::account::Claims> check_assertion(const TestRelay::State& state,
                                                      const std::string& assertion) {
    if (!state.options.account_server) {
        return std::nullopt;
    }
    const auto parts = relay::account::split(assertion);
    if (!parts || !relay::verify(*state.options.account_server, parts->payload, parts->signature)) {
        return std::nullopt;
    }
    auto claims = relay::account::claims(parts->payload);
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    if (!claims || claims->expires_at < now) {
        return std::nullopt;
    }
    return std::move(*claims);
}

// Keeps a registered host's control connection: answers pings until it goes away.
// Makes `conn` the device's control connection, replacing an older registration. Done before
// the registration is answered, so a viewer who learns the ID at once already finds the host.
void hold(TestRelay::State& state, const ConnPtr& conn, std::uint32_t id) {
    if (const auto old = state.hosts.find(id); old != state.hosts.end() && old->second != conn) {
        old->second->close();
    }
    state.hosts[id] = conn;
}

asio::awaitable<void> control(StatePtr state, ConnPtr conn, std::uint32_t id) {
    for (;;) {
        const auto request = co_await receive(conn);
        if (!request) {
            break;
        }
        if (!std::holds_alternative<RelayRequest::Ping>(*request)) {
            co_await refuse(conn, RelayErrorCode::Protocol);
            break;
        }
        co_await send(conn, RelayResponse::Pong{});
    }
    if (const auto it = state->hosts.find(id); it != state->hosts.end() && it->second == conn) {
        state->hosts.erase(it);
    }
}

asio::awaitable<void> register_host(StatePtr state, ConnPtr conn, RelayFaults faults,
                                    relay::DeviceKey::PublicKey key, bool v2,
                                    std::optional<proto::messages::AccountClaim> account) {
    const auto challenge = random_bytes<32>();
    co_await send(conn, RelayResponse::Challenge{challenge});
    if (!co_await check_proof(conn, relay::register_message(challenge), key)) {
        co_return;
    }
    const auto id = TestRelay::id_for(key);
    auto verdict = AccountState::Unbound;
    if (v2) {
        if (!account) {
            state->bindings.erase(id);
        } else if (!state->options.account_server) {
            verdict = AccountState::Disabled;
        } else if (const auto claims = check_assertion(*state, account->assertion);
                   claims && claims->device_key == key) {
            verdict = AccountState::Bound;
            state->bindings[id] = Binding{claims->account, account->device_name};
        } else {
            verdict = AccountState::Rejected;
        }
    }
    if (faults.final_answer) {
        co_await send(conn, *faults.final_answer);
        co_await drain(conn);
        co_return;
    }
    hold(*state, conn, id);
    state->registrations.fetch_add(1);
    if (v2) {
        co_await send(conn, RelayResponse::RegisteredV2{id, verdict});
    } else {
        co_await send(conn, RelayResponse::Registered{id});
    }
    co_await control(state, conn, id);
}

asio::awaitable<void> connect_viewer(StatePtr state, ConnPtr conn, std::uint32_t id) {
    const auto host = state->hosts.find(id);
    if (host == state->hosts.end()) {
        co_await refuse(conn, RelayErrorCode::Offline);
        co_return;
    }
    const auto token = random_bytes<16>();
    state->waiting[token] = conn;  // parked until the host joins; nothing reads it meanwhile
    co_await send(host->second, RelayResponse::Incoming{token});
}

// Waits on a timer used as a wake-up: notify() cancels it.
asio::awaitable<void> wait_signal(asio::steady_timer& signal) {
    signal.expires_at(Clock::time_point::max());
    co_await signal.async_wait(use);
}

void close_both(Conn& a, Conn& b) {
    a.close();
    b.close();
}

// Copies one direction of a joined pair as it comes.
asio::awaitable<void> forward(ConnPtr from, ConnPtr to) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const auto [error, n] = co_await from->socket.async_read_some(asio::buffer(buffer), use);
        if (error == asio::error::eof) {
            boost::system::error_code ignored;
            to->socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (error) {
            close_both(*from, *to);
            co_return;
        }
        const auto [write_error, written] =
            co_await asio::async_write(to->socket, asio::buffer(buffer.data(), n), use);
        (void)written;
        if (write_error) {
            close_both(*from, *to);
            co_return;
        }
    }
}

// One direction with added delay: every chunk leaves `latency` after it arrived.
struct DelayLine {
    explicit DelayLine(const asio::any_io_executor& executor) : data(executor), room(executor) {}

    static constexpr std::size_t CAPACITY = 64 * 1024 * 1024;

    std::deque<std::pair<Clock::time_point, proto::Bytes>> queue;
    std::size_t queued = 0;
    bool ended = false;
    bool failed = false;
    asio::steady_timer data;
    asio::steady_timer room;
};

asio::awaitable<void> delay_reader(ConnPtr from, ConnPtr to, std::shared_ptr<DelayLine> line,
                                   std::chrono::milliseconds latency) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!line->failed) {
        const auto [error, n] = co_await from->socket.async_read_some(asio::buffer(buffer), use);
        if (error) {
            line->ended = true;
            line->failed = error != asio::error::eof;
            if (line->failed) {
                close_both(*from, *to);
            }
            line->data.cancel();
            co_return;
        }
        line->queue.emplace_back(Clock::now() + latency,
                                 proto::Bytes(buffer.begin(), buffer.begin() + n));
        line->queued += n;
        line->data.cancel();
        while (line->queued > DelayLine::CAPACITY && !line->failed) {
            co_await wait_signal(line->room);
        }
    }
}

asio::awaitable<void> delay_writer(ConnPtr from, ConnPtr to, std::shared_ptr<DelayLine> line) {
    asio::steady_timer due(to->socket.get_executor());
    for (;;) {
        while (line->queue.empty() && !line->ended) {
            co_await wait_signal(line->data);
        }
        if (line->failed) {
            co_return;
        }
        if (line->queue.empty()) {
            boost::system::error_code ignored;
            to->socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto [at, chunk] = std::move(line->queue.front());
        line->queue.pop_front();
        line->queued -= chunk.size();
        line->room.cancel();
        due.expires_at(at);
        co_await due.async_wait(use);
        const auto [error, written] =
            co_await asio::async_write(to->socket, asio::buffer(chunk), use);
        (void)written;
        if (error) {
            line->failed = true;
            line->room.cancel();
            close_both(*from, *to);
            co_return;
        }
    }
}

asio::awaitable<void> forward_delayed(ConnPtr from, ConnPtr to, std::chrono::milliseconds latency) {
    using namespace asio::experimental::awaitable_operators;
    auto line = std::make_shared<DelayLine>(from->socket.get_executor());
    co_await (delay_reader(from, to, line, latency) && delay_writer(from, to, line));
}

asio::awaitable<void> pipe(ConnPtr viewer, ConnPtr host, std::chrono::milliseconds latency) {
    using namespace asio::experimental::awaitable_operators;
    if (latency.count() > 0) {
        co_await (forward_delayed(viewer, host, latency) && forward_delayed(host, viewer, latency));
    } else {
        co_await (forward(viewer, host) && forward(host, viewer));
    }
}

asio::awaitable<void> join_host(StatePtr state, ConnPtr conn, RelayFaults faults, Token token) {
    const auto it = state->waiting.find(token);
    if (it == state->waiting.end()) {
        co_await refuse(conn, RelayErrorCode::BadToken);
        co_return;
    }
    const auto viewer = it->second;
    state->waiting.erase(it);
    co_await send(viewer, RelayResponse::Connected{token});
    co_await send(conn, RelayResponse::Connected{token});
    co_await pipe(viewer, conn, faults.latency);
}

asio::awaitable<void> list_devices(StatePtr state, ConnPtr conn, RelayFaults faults,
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
    if (!co_await check_proof(conn, relay::list_message(challenge), claims->device_key)) {
        co_return;
    }
    if (faults.final_answer) {
        co_await send(conn, *faults.final_answer);
        co_await drain(conn);
        co_return;
    }
    RelayResponse::Devices answer;
    if (faults.devices) {
        answer.devices = *faults.devices;
    } else {
        for (const auto& [id, binding] : state->bindings) {
            if (binding.account == claims->account) {
                answer.devices.push_back({id, binding.name, state->hosts.contains(id)});
            }
        }
    }
    co_await send(conn, answer);
}

asio::awaitable<void> serve(StatePtr state, ConnPtr conn, RelayFaults faults) {
    auto first = co_await receive(conn);
    if (!first) {
        co_return;
    }
    if (faults.silent) {
        co_await drain(conn);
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
        co_await drain(conn);
        co_return;
    }
    if (auto* r = std::get_if<RelayRequest::Register>(&*first)) {
        co_await register_host(state, conn, faults, r->key, false, std::nullopt);
    } else if (auto* r2 = std::get_if<RelayRequest::RegisterV2>(&*first)) {
        if (faults.old_relay) {
            co_await refuse(conn, RelayErrorCode::Protocol);
        } else {
            co_await register_host(state, conn, faults, r2->key, true, std::move(r2->account));
        }
    } else if (auto* c = std::get_if<RelayRequest::Connect>(&*first)) {
        co_await connect_viewer(state, conn, c->id);
    } else if (auto* j = std::get_if<RelayRequest::Join>(&*first)) {
        co_await join_host(state, conn, faults, j->token);
    } else if (auto* l = std::get_if<RelayRequest::ListDevices>(&*first)) {
        co_await list_devices(state, conn, faults, std::move(l->assertion));
    } else {
        co_await refuse(conn, RelayErrorCode::Protocol);
    }
}

asio::awaitable<void> accept_loop(StatePtr state) {
    for (;;) {
        auto [error, socket] = co_await state->acceptor.async_accept(use);
        if (state->stopped) {
            co_return;
        }
        if (error) {
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Conn>(std::move(socket));
        std::erase_if(state->connections, [](const auto& weak) { return weak.expired(); });
        state->connections.push_back(conn);
        asio::co_spawn(state->strand, serve(state, conn, state->current_faults()), asio::detached);
    }
}

}  // namespace

TestRelay::TestRelay(asio::any_io_executor executor, RelayOptions options)
    : state_(std::make_shared<State>(std::move(executor), options)) {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
}

TestRelay::~TestRelay() {
    auto stop = [state = state_] {
        state->stopped = true;
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        for (const auto& weak : state->connections) {
            if (const auto conn = weak.lock()) {
                // A relay that goes away drops every connection with a reset, as a killed one
                // does; a plain close would reset or not depending on unread data.
                conn->socket.set_option(asio::socket_base::linger(true, 0), ignored);
                conn->close();
            }
        }
        state->hosts.clear();
        state->waiting.clear();
    };
    if (state_->strand.running_in_this_thread()) {
        stop();
        return;
    }
    std::promise<void> done;
    asio::post(state_->strand, [&] {
        stop();
        done.set_value();
    });
    done.get_future().wait();
}

std::string TestRelay::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void TestRelay::set_faults(RelayFaults faults) {
    const std::lock_guard lock(state_->faults_mutex);
    state_->faults = std::move(faults);
}

std::size_t TestRelay::registrations() const {
    return state_->registrations.load();
}

std::uint32_t TestRelay::id_for(const relay::DeviceKey::PublicKey& key) {
    std::array<std::uint8_t, 8> hash{};
    crypto_generichash(hash.data(), hash.size(), key.data(), key.size(), nullptr, 0);
    std::uint64_t value = 0;
    std::memcpy(&value, hash.data(), hash.size());
    return static_cast<std::uint32_t>(100'000'000 + value % 900'000'000);
}

}  // namespace velto_test
