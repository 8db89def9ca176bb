/*
 * Relays loopback TCP connections while counting or copying their bytes. The accept loop spawns
 * one forward() per client, which connects to the target and runs two copy() loops, one per
 * direction. Socket work and the stopped flag stay on one strand; the records are behind a mutex
 * and the rate is atomic because callers use them from other threads. The coroutines share
 * ownership of the State, so it can outlive the TcpTap, whose destructor closes everything on the
 * strand and waits for that.
 */
#include "tests/support/tcp_tap.hpp"

#include <algorithm>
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
#include <chrono>
#include <future>
#include <mutex>

namespace velto_test {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Awaits with this token return the error code as a value and do not throw, so each caller has to
// check it.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct TcpTap::State {
    State(asio::any_io_executor executor, std::uint16_t port)
        : strand(asio::make_strand(executor)),
          acceptor(strand),
          target(asio::ip::address_v4::loopback(), port) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    const tcp::endpoint target;
    std::uint16_t port = 0;                           // the listener's, set before it serves
    bool stopped = false;                             // on the strand
    // Weak, so that the coroutines alone keep a socket open: it closes once both directions are
    // finished, not when the tap ends.
    std::vector<std::weak_ptr<tcp::socket>> sockets;  // on the strand: to close them at the end

    mutable std::mutex mutex;
    std::vector<Record> records;  // guarded by mutex

    std::atomic<std::size_t> downstream_rate{0};
};

namespace {

using StatePtr = std::shared_ptr<TcpTap::State>;
using SocketPtr = std::shared_ptr<tcp::socket>;

// Closing also cancels the operations pending on the socket, which is how a coroutine waiting on
// it gets to finish.
void close(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

constexpr std::size_t CHUNK = 64 * 1024;

// Copies one direction until it ends, noting what passes; an end is passed on as a half-close.
// Downstream, a rate set on the tap spaces the writes: a chunk of a fiftieth of a second's bytes
// at a time, each leaving when the bytes before it would have passed at that rate.
asio::awaitable<void> copy(StatePtr state, std::size_t index, bool upstream, SocketPtr from,
                           SocketPtr to) {
    std::vector<std::uint8_t> buffer(CHUNK);
    asio::steady_timer pace(from->get_executor());
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        // Read afresh each round, so a new rate applies from the next chunk; a read already
        // waiting keeps the old one.
        const std::size_t rate = upstream ? 0 : state->downstream_rate.load();
        // At 100000 bytes a second a chunk is 2000 bytes. A rate of 10 would give 0, which the
        // clamp raises to 1; a rate of 5000000 would give 100000, which it cuts to 65536.
        const std::size_t chunk = rate == 0 ? CHUNK : std::clamp<std::size_t>(rate / 50, 1, CHUNK);
        const auto [error, n] =
            co_await from->async_read_some(asio::buffer(buffer.data(), chunk), use);
        if (error) {
            boost::system::error_code ignored;
            to->shutdown(tcp::socket::shutdown_send, ignored);
            // After a clean end the other direction may go on. Any other error closes `to`, which
            // fails the opposite loop's use of that socket and makes it close `from` in turn.
            if (error != asio::error::eof) close(*to);
            co_return;
        }
        {
            // The lock covers only the bookkeeping and is released before the next co_await. Bytes
            // are noted before they are written, so a record can include some whose write then
            // fails.
            const std::lock_guard lock(state->mutex);
            auto& record = state->records[index];
            if (upstream) {
                record.upstream.insert(record.upstream.end(), buffer.begin(), buffer.begin() + n);
            } else {
                record.downstream_bytes += n;
            }
        }
        if (rate > 0) {
            // Moves a past due time up to now, so an idle spell does not save up credit for a
            // later burst.
            due = std::max(due, std::chrono::steady_clock::now());
            pace.expires_at(due);
            (void)co_await pace.async_wait(use);
            // 2000 bytes at 100000 a second push the due time 20 ms on; the next chunk waits for
            // it, while the first leaves at once.
            due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
        }
        const auto [write_error, written] =
            co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use);
        (void)written;
        if (write_error) {
            close(*from);
            close(*to);
            co_return;
        }
    }
}

asio::awaitable<void> forward(StatePtr state, SocketPtr client) {
    using namespace asio::experimental::awaitable_operators;
    auto server = std::make_shared<tcp::socket>(state->strand);
    // Listed before connecting, so the destructor can close it during the connect too.
    state->sockets.push_back(server);
    const auto [error] = co_await server->async_connect(state->target, use);
    // The tap may have stopped between the connect finishing and this line running, hence the
    // second test.
    if (error || state->stopped) {
        close(*client);
        co_return;
    }
    boost::system::error_code ignored;
    server->set_option(tcp::no_delay(true), ignored);
    std::size_t index = 0;
    {
        const std::lock_guard lock(state->mutex);
        // An index stays valid as `records` grows, where a reference could dangle after a
        // reallocation.
        index = state->records.size();
        state->records.emplace_back();
    }
    // Waits for both directions, so a half-closed connection keeps flowing the other way.
    co_await (copy(state, index, true, client, server) &&
              copy(state, index, false, server, client));
}

asio::awaitable<void> accept_loop(StatePtr state) {
    for (;;) {
        auto [error, socket] = co_await state->acceptor.async_accept(use);
        // Checked before the error: closing the acceptor makes the accept fail, and `continue`
        // would then retry on a closed acceptor forever.
        if (state->stopped) co_return;
        if (error) continue;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        // Drops finished connections, so the list does not grow with each one ever accepted.
        std::erase_if(state->sockets, [](const auto& weak) { return weak.expired(); });
        state->sockets.push_back(client);
        asio::co_spawn(state->strand, forward(state, client), asio::detached);
    }
}

}  // namespace

TcpTap::TcpTap(asio::any_io_executor executor, std::uint16_t target_port)
    : state_(std::make_shared<State>(std::move(executor), target_port)) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // Port 0 lets the system choose, so the number is known only after bind. Clients can connect
    // from listen() on, even before the accept loop first runs.
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
}

TcpTap::~TcpTap() {
    // The wait makes the by-reference captures valid and means the sockets are closed on return.
    // Another thread must be running the executor, or the wait never ends.
    std::promise<void> done;
    asio::post(state_->strand, [&] {
        state_->stopped = true;
        boost::system::error_code ignored;
        state_->acceptor.close(ignored);
        for (const auto& weak : state_->sockets) {
            if (const auto socket = weak.lock()) close(*socket);
        }
        done.set_value();
    });
    done.get_future().wait();
}

std::string TcpTap::address() const {
    return "127.0.0.1:" + std::to_string(state_->port);
}

void TcpTap::set_downstream_rate(std::size_t bytes_per_second) {
    state_->downstream_rate.store(bytes_per_second);
}

std::vector<TcpTap::Record> TcpTap::records() const {
    const std::lock_guard lock(state_->mutex);
    return state_->records;
}

}  // namespace velto_test
