/*
 * Forwards bytes both ways between two sockets and returns once both directions have ended.
 * Without latency each direction splices through a kernel pipe, or copies through a buffer if no
 * pipe could be made; with latency a reader and a writer coroutine share a queue of timed chunks.
 * End of stream travels on as a half-close, so the opposite direction keeps running, while an
 * error closes both sockets and so ends both directions. The coroutines share sockets and queues
 * without a lock, so they must not run in parallel.
 */
#include "relayd/bridge.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace relayd {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of being thrown. The && joins rely on this:
// an exception in one branch would cancel the other.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// Closing cancels the waits pending on either socket, so the opposite direction wakes with an
// error and stops. It may then call this again, which does no harm.
void close_both(tcp::socket& a, tcp::socket& b) {
    boost::system::error_code ignored;
    a.close(ignored);
    b.close(ignored);
}

// Shuts only the sending side: the peer sees the end of the stream but can still send its own
// remaining bytes.
void pass_half_close(tcp::socket& to) {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// A kernel pipe, both ends closed with it.
class Pipe {
  public:
    Pipe() {
        int fds[2];
        // On failure both ends stay -1 and the caller falls back to copy(). The resize below is
        // only a request; with a smaller pipe each splice just moves less.
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            read_ = fds[0];
            write_ = fds[1];
            (void)::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
        }
    }
    ~Pipe() {
        if (read_ >= 0) ::close(read_);
        if (write_ >= 0) ::close(write_);
    }
    // A copy would close the same descriptors a second time.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return read_ >= 0; }
    int read_end() const { return read_; }
    int write_end() const { return write_; }

  private:
    int read_ = -1;
    int write_ = -1;
};

// One direction's share of a Throttle: its own bucket, its networks' through the admission.
class Meter {
  public:
    // The burst is one second's worth of bytes but never less than kPipeBytes, so a low rate can
    // still take a full pipe in one charge. The throttle is kept by reference and must outlive the
    // meter.
    explicit Meter(const Throttle& throttle)
        : throttle_(throttle),
          own_(throttle.session_bytes_per_second > 0 ? throttle.session_bytes_per_second
                                                     : std::numeric_limits<double>::infinity(),
               std::max(throttle.session_bytes_per_second, double(kPipeBytes))),
          active_(throttle.active()) {}

    // Counts `bytes` forwarded, and waits as long as the rates ask.
    asio::awaitable<void> pass(std::size_t bytes, const asio::any_io_executor& executor) {
        if (!active_) co_return;
        const auto now = Clock::now();
        auto pause = own_.charge(now, static_cast<double>(bytes));
        if (throttle_.admission) {
            // The pauses run side by side, so the longest one satisfies every rate: 20 ms and 50
            // ms make 50 ms, not 70. When both sides are one network, it is charged once.
            pause = std::max(pause, throttle_.admission->charge_bytes(throttle_.viewer, bytes));
            if (!(throttle_.host == throttle_.viewer)) {
                pause = std::max(pause, throttle_.admission->charge_bytes(throttle_.host, bytes));
            }
        }
        if (pause <= Clock::duration::zero()) co_return;
        asio::steady_timer timer(executor, pause);
        co_await timer.async_wait(use);
    }

  private:
    const Throttle& throttle_;
    Bucket own_;
    const bool active_;
};

// One direction through a buffer, where no pipe could be made.
asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to,
                           std::atomic<std::uint64_t>& forwarded, Meter& meter) {
    std::vector<std::uint8_t> buffer(kPipeBytes);
    for (;;) {
        const auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), use);
        if (error == asio::error::eof) {
            pass_half_close(to);
            co_return;
        }
        if (error) {
            close_both(from, to);
            co_return;
        }
        const auto [write_error, written] =
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), use);
        if (write_error) {
            close_both(from, to);
            co_return;
        }
        forwarded.fetch_add(written, std::memory_order_relaxed);
        co_await meter.pass(written, from.get_executor());
    }
}

// One direction through a kernel pipe: fill it from `from`, empty it into `to`, and wait for the
// socket whenever it has nothing to give or no room.
asio::awaitable<void> splice_through(tcp::socket& from, tcp::socket& to,
                                     std::atomic<std::uint64_t>& forwarded,
                                     const Throttle& throttle) {
    Meter meter(throttle);
    Pipe pipe;
    if (!pipe.ok()) {
        co_await copy(from, to, forwarded, meter);
        co_return;
    }
    // Bytes in the pipe not yet written to `to`. The pipe is refilled only at zero, so EAGAIN from
    // the first splice means the socket has no data, not that the pipe is full.
    std::size_t held = 0;
    for (;;) {
        if (held == 0) {
            const auto n = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr,
                                    kPipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            // End of stream. Nothing is held here, so every byte read has been delivered before
            // the half-close.
            if (n == 0) {
                pass_half_close(to);
                co_return;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) break;
                const auto [error] = co_await from.async_wait(tcp::socket::wait_read, use);
                if (error) break;
                continue;
            }
            held = static_cast<std::size_t>(n);
            // Pausing before the pipe is emptied also stops further reads, so TCP slows the sender
            // down.
            co_await meter.pass(held, from.get_executor());
        }
        const auto n = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, held,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            // A splice may move only part: of 60000 held bytes, 45000 may go now, and the loop
            // comes back for the other 15000 before it reads again.
            held -= static_cast<std::size_t>(n);
            forwarded.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe still holds bytes, so it is the socket that has no room.
        if (n < 0 && errno == EAGAIN) {
            const auto [error] = co_await to.async_wait(tcp::socket::wait_write, use);
            if (error) break;
            continue;
        }
        break;
    }
    close_both(from, to);
}

// One direction with added delay: every chunk leaves `latency` after it arrived. Holds at most
// kCapacity bytes; the reader waits for room beyond that.
struct DelayLine {
    explicit DelayLine(const asio::any_io_executor& executor) : data(executor), room(executor) {}

    static constexpr std::size_t kCapacity = 64 * 1024 * 1024;

    std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> queue;
    std::size_t queued = 0;
    // `ended` means no more chunks will come but the queued ones still go out; `failed` means the
    // queued ones are dropped.
    bool ended = false;
    bool failed = false;
    asio::steady_timer data;
    asio::steady_timer room;
};

// Waits on a timer used as a wake-up: cancel() wakes it.
asio::awaitable<void> wait_signal(asio::steady_timer& signal) {
    // A cancel() with nobody waiting is not remembered. Callers therefore test their condition in
    // a loop and must not suspend between the test and this wait.
    signal.expires_at(Clock::time_point::max());
    co_await signal.async_wait(use);
}

asio::awaitable<void> delay_reader(tcp::socket& from, tcp::socket& to, DelayLine& line,
                                   std::chrono::milliseconds latency) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!line.failed) {
        const auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), use);
        if (error) {
            line.ended = true;
            // End of stream leaves `failed` false so the writer can drain the queue; any other
            // error abandons it.
            line.failed = error != asio::error::eof;
            if (line.failed) close_both(from, to);
            line.data.cancel();
            co_return;
        }
        line.queue.emplace_back(Clock::now() + latency,
                                std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
        line.queued += n;
        line.data.cancel();
        // Not reading while the queue is over the limit lets TCP hold the sender back. A failed
        // writer also wakes this wait, and the loop then ends.
        while (line.queued > DelayLine::kCapacity && !line.failed) {
            co_await wait_signal(line.room);
        }
    }
}

asio::awaitable<void> delay_writer(tcp::socket& from, tcp::socket& to, DelayLine& line,
                                   std::atomic<std::uint64_t>& forwarded) {
    asio::steady_timer due(to.get_executor());
    for (;;) {
        while (line.queue.empty() && !line.ended) {
            co_await wait_signal(line.data);
        }
        // Tested before the queue, so after a failure the remaining chunks are not sent.
        if (line.failed) co_return;
        if (line.queue.empty()) {
            pass_half_close(to);
            co_return;
        }
        auto [at, chunk] = std::move(line.queue.front());
        line.queue.pop_front();
        line.queued -= chunk.size();
        // Room is freed when a chunk leaves the queue, before its delay has passed.
        line.room.cancel();
        // All chunks get the same latency, so the front one is due first: with 40 ms, arrivals at
        // 0 and 5 ms leave at 40 and 45 ms. A time already past does not wait.
        due.expires_at(at);
        co_await due.async_wait(use);
        const auto [error, written] = co_await asio::async_write(to, asio::buffer(chunk), use);
        if (error) {
            // The reader may be waiting for room or for data: the cancel ends the first wait,
            // closing the sockets the second.
            line.failed = true;
            line.room.cancel();
            close_both(from, to);
            co_return;
        }
        forwarded.fetch_add(written, std::memory_order_relaxed);
    }
}

asio::awaitable<void> delayed(tcp::socket& from, tcp::socket& to, std::chrono::milliseconds latency,
                              std::atomic<std::uint64_t>& forwarded) {
    using namespace asio::experimental::awaitable_operators;
    // The line lives in this coroutine's frame, which outlasts both users because the join waits
    // for both.
    DelayLine line(co_await asio::this_coro::executor);
    co_await (delay_reader(from, to, line, latency) && delay_writer(from, to, line, forwarded));
}

}  // namespace

bool Throttle::active() const {
    return session_bytes_per_second > 0 ||
           (admission && admission->limits().network_bytes_per_second > 0);
}

asio::awaitable<void> bridge(tcp::socket& viewer, tcp::socket& host,
                             std::chrono::milliseconds latency,
                             std::atomic<std::uint64_t>& forwarded, const Throttle& throttle) {
    using namespace asio::experimental::awaitable_operators;
    if (latency.count() > 0) {
        co_await (delayed(viewer, host, latency, forwarded) &&
                  delayed(host, viewer, latency, forwarded));
        co_return;
    }
    boost::system::error_code ignored;
    // SPLICE_F_NONBLOCK covers only the pipe side. Without non-blocking sockets a splice could
    // block the thread instead of returning EAGAIN.
    viewer.native_non_blocking(true, ignored);
    host.native_non_blocking(true, ignored);
    co_await (splice_through(viewer, host, forwarded, throttle) &&
              splice_through(host, viewer, forwarded, throttle));
}

// A silent, dead peer is dropped after about 120 + 4 * 30 = 240 seconds. The options are best
// effort: a failure to set one is ignored.
void keep_alive(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle = 120;     // seconds of silence before the first probe
    const int interval = 30;  // seconds between probes
    const int count = 4;      // unanswered probes before the connection is dropped
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace relayd
