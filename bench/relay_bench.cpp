// The relay program under load, against the plain TCP forwarder socat on the same traffic:
//
//   forwarding   CPU seconds the forwarding process spends per GB passed one way through a
//                joined session, velto-relay and socat measured alternately, several runs; the
//                ratio of the medians is the figure (goal: at most 1.2).
//   latency      the round trip of a 64-byte message through a joined session, less the same
//                round trip over a direct loopback connection (p50, p99), and socat's for scale.
//   memory       resident memory per registered host (10,000 of them) and per joined session.
//   load         10,000 hosts pinging every 30 s, spread evenly, and 200 sessions streaming at
//                2 MB/s each at once for 20 s: the relay's CPU (cores busy) and memory.
//
//   relay-bench [--gigabytes N] [--runs N] [--hosts N] [--sessions N] [--seconds N]
//
// Prints one table; nothing is asserted. Needs socat on PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/process_cpu.hpp"
#include "proto/envelope.hpp"
#include "relay/challenge.hpp"
#include "relay/device_key.hpp"
#include "tests/support/process_memory.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;
// An operation awaited with this hands its error back in a tuple instead of throwing, so the
// coroutines below can end quietly when a socket closes.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// `runs` and `hosts` must be at least 1, since a median is read from the runs and memory growth is
// divided by the hosts. `sessions` must lie between 1 and `hosts`, because session i is joined
// through the control connection of host i.
struct Settings {
    double gigabytes = 2;
    int runs = 3;
    int hosts = 10'000;
    int sessions = 200;
    int seconds = 20;
};

// ---- child processes ----

class Child {
  public:
    // Starts argv[0], looked up on PATH, as a child process. The constructor returns without
    // knowing whether the program started: a failed exec shows only when connect_to gives up on
    // the port.
    Child(std::vector<std::string> argv, bool quiet = true) {
        pid_ = fork();
        if (pid_ == 0) {
            if (quiet) {
                const int null = ::open("/dev/null", O_WRONLY);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            // execvp finds the end of the arguments by this null pointer. The other pointers refer
            // into argv, which the child has its own copy of until the exec.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when exec failed. _exit skips the exit handlers and the flushing of
            // stdio buffers copied from the parent, whose pending output could otherwise be
            // printed twice.
            _exit(127);
        }
    }
    // Asks the process to end and waits until it has, so that no zombie is left and the next
    // measurement does not share the machine with it.
    ~Child() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Binding to port 0 lets the kernel pick an unused port. The probe closes on return, which leaves
// the number for a child to listen on.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// Connects, retrying while the server starts.
tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
    for (int attempt = 0;; ++attempt) {
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({asio::ip::address_v4::loopback(), port}, error);
        if (!error) {
            socket.set_option(tcp::no_delay(true));
            return socket;
        }
        if (attempt > 500)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class Relay {
  public:
    explicit Relay(const std::string& program)
        : port_(free_port()),
          state_(std::filesystem::temp_directory_path() /
                 ("velto-relay-bench." + std::to_string(getpid()) + "." + std::to_string(port_))),
          child_({program, "--listen", "127.0.0.1:" + std::to_string(port_), "--state",
                  state_.string(), "--max-per-address", "100000", "--max-connections", "100000",
                  "--address-rate", "1000000", "--address-burst", "1000000",
                  "--new-keys-per-network", "100000000", "--sessions-per-network", "100000"}) {
        asio::io_context io;
        (void)connect_to(io, port_);
    }
    ~Relay() {
        std::error_code ignored;
        std::filesystem::remove_all(state_, ignored);
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }

  private:
    std::uint16_t port_;
    std::filesystem::path state_;
    Child child_;
};

// ---- the relay protocol, blocking ----

void send(tcp::socket& socket, const RelayRequest& request) {
    const auto body = proto::encode(request);
    // A message travels as its length in four bytes, highest first, followed by the body: 300
    // bytes give 0, 0, 1, 44.
    const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(body->size() >> 24),
                                             static_cast<std::uint8_t>(body->size() >> 16),
                                             static_cast<std::uint8_t>(body->size() >> 8),
                                             static_cast<std::uint8_t>(body->size())};
    asio::write(socket, std::array{asio::buffer(header), asio::buffer(*body)});
}

// Blocks until one whole message has arrived. Exactly as many body bytes are read as the header
// says, which leaves the stream at the start of the next message. A closed connection or an
// undecodable body throws.
RelayResponse answer(tcp::socket& socket) {
    std::array<std::uint8_t, 4> header{};
    asio::read(socket, asio::buffer(header));
    std::vector<std::uint8_t> body((std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                   (std::size_t{header[2]} << 8) | header[3]);
    asio::read(socket, asio::buffer(body));
    auto response = proto::decode<RelayResponse>(body);
    if (!response) throw std::runtime_error("bad answer");
    return std::move(*response);
}

// Registers in two round trips: the host sends its public key, gets a nonce, and proves that it
// holds the private key by signing the message built from that nonce. The returned id is what a
// viewer later connects to. An answer of another kind makes std::get throw.
std::uint32_t register_host(tcp::socket& socket, const relay::DeviceKey& key) {
    send(socket, RelayRequest::Register{key.public_key()});
    const auto challenge = std::get<RelayResponse::Challenge>(answer(socket));
    const auto signature = key.sign(relay::register_message(challenge.nonce));
    send(socket,
         RelayRequest::Proof{std::vector<std::uint8_t>(signature.begin(), signature.end())});
    return std::get<RelayResponse::Registered>(answer(socket)).id;
}

// A joined session: the viewer's and the host's ends of one pipe through the relay.
struct Session {
    tcp::socket viewer;
    tcp::socket host;
};

// Plays both ends from one thread, so each request must be sent before its answer is awaited. The
// viewer names the host's id, the host receives a token on its control connection, and a second
// connection from the host presents that token. The next message on `control` has to be the
// Incoming one, so no ping may be outstanding there.
Session join(asio::io_context& io, std::uint16_t port, tcp::socket& control, std::uint32_t id) {
    auto viewer = connect_to(io, port);
    send(viewer, RelayRequest::Connect{id});
    const auto incoming = std::get<RelayResponse::Incoming>(answer(control));
    auto host = connect_to(io, port);
    send(host, RelayRequest::Join{incoming.token});
    (void)std::get<RelayResponse::Connected>(answer(host));
    (void)std::get<RelayResponse::Connected>(answer(viewer));
    return {std::move(viewer), std::move(host)};
}

// ---- forwarding ----

// Sends `bytes` from `from` and reads them at `to`, in two threads.
void pump(tcp::socket& from, tcp::socket& to, std::uint64_t bytes) {
    // Reading needs its own thread: once the socket buffers along the way are full, the writer
    // blocks until somebody reads.
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(1 << 20);
        std::uint64_t got = 0;
        while (got < bytes) got += to.read_some(asio::buffer(buffer));
    });
    std::vector<std::uint8_t> chunk(1 << 20, 0xA5);
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
        // The last piece is cut to what remains: 2,000,000,000 bytes are 1,907 full chunks of 1
        // MiB and one of 365,568 bytes.
        asio::write(from, asio::buffer(chunk, std::min<std::uint64_t>(chunk.size(), bytes - sent)));
    }
    // Waits for the last byte to arrive, so the caller's second CPU reading covers the whole
    // transfer.
    reader.join();
}

double relay_cpu_per_gb(const std::string& program, double gigabytes) {
    Relay relay(program);
    asio::io_context io;
    auto control = connect_to(io, relay.port());
    const auto id = register_host(control, relay::DeviceKey::generate());
    auto session = join(io, relay.port(), control, id);
    const auto bytes = static_cast<std::uint64_t>(gigabytes * 1e9);
    // Read after the join, so that starting the relay and registering the host are not counted. If
    // the counter goes from 0.1 to 0.7 s over 2 GB, the result is 0.3 s per GB.
    const double before = bench::cpu_seconds(relay.pid());
    pump(session.viewer, session.host, bytes);
    return (bench::cpu_seconds(relay.pid()) - before) / gigabytes;
}

// socat between a client and a sink, both ours.
struct Socat {
    // The order of the members is the order of the setup. The sink listens before socat starts, so
    // socat's onward connection finds it; connecting the client makes socat open that connection,
    // which accept then picks up. Without its fork option socat serves a single connection, the
    // client's.
    Socat(asio::io_context& io)
        : sink(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          port(free_port()),
          child({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                 "TCP:127.0.0.1:" + std::to_string(sink.local_endpoint().port()) + ",nodelay"}),
          client(connect_to(io, port)),
          far(sink.accept()) {
        far.set_option(tcp::no_delay(true));
    }
    tcp::acceptor sink;
    std::uint16_t port;
    Child child;
    tcp::socket client;
    tcp::socket far;
};

double socat_cpu_per_gb(double gigabytes) {
    asio::io_context io;
    Socat socat(io);
    const auto bytes = static_cast<std::uint64_t>(gigabytes * 1e9);
    const double before = bench::cpu_seconds(socat.child.pid());
    pump(socat.client, socat.far, bytes);
    return (bench::cpu_seconds(socat.child.pid()) - before) / gigabytes;
}

// ---- latency ----

// Round trips of a 64-byte message from `a` to `b` and back, in microseconds, sorted.
std::vector<double> round_trips(tcp::socket& a, tcp::socket& b, int count) {
    // Both loops run `count` times with one message under way at a time, so the echo thread ends
    // by itself. Each time includes waking threads, which the direct connection's figure contains
    // as well.
    std::thread echo([&] {
        std::array<std::uint8_t, 64> message{};
        for (int i = 0; i < count; ++i) {
            asio::read(b, asio::buffer(message));
            asio::write(b, asio::buffer(message));
        }
    });
    std::vector<double> times;
    std::array<std::uint8_t, 64> message{};
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        asio::write(a, asio::buffer(message));
        asio::read(a, asio::buffer(message));
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    echo.join();
    std::sort(times.begin(), times.end());
    return times;
}

// Takes an ascending, non-empty list and rounds the position down without interpolating: with
// 20,000 samples, 0.99 × 19,999 = 19,799.01 picks index 19,799.
double percentile(const std::vector<double>& sorted, double p) {
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

struct Latency {
    double p50;
    double p99;
};

Latency direct_latency(int count) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto a = connect_to(io, acceptor.local_endpoint().port());
    auto b = acceptor.accept();
    b.set_option(tcp::no_delay(true));
    const auto times = round_trips(a, b, count);
    return {percentile(times, 0.5), percentile(times, 0.99)};
}

Latency relay_latency(const std::string& program, int count) {
    Relay relay(program);
    asio::io_context io;
    auto control = connect_to(io, relay.port());
    const auto id = register_host(control, relay::DeviceKey::generate());
    auto session = join(io, relay.port(), control, id);
    const auto times = round_trips(session.viewer, session.host, count);
    return {percentile(times, 0.5), percentile(times, 0.99)};
}

Latency socat_latency(int count) {
    asio::io_context io;
    Socat socat(io);
    const auto times = round_trips(socat.client, socat.far, count);
    return {percentile(times, 0.5), percentile(times, 0.99)};
}

// ---- many hosts and sessions ----

struct Load {
    double bytes_per_host = 0;
    double bytes_per_session = 0;
    double cores = 0;
    double resident_mib = 0;
    std::uint64_t pongs = 0;
    std::uint64_t pings = 0;
    double streamed_mb_per_s = 0;
};

// A registered host that pings every `period`, first after `offset`, and counts the pongs.
asio::awaitable<void> keep_alive(tcp::socket& control, Clock::duration offset,
                                 Clock::duration period, std::atomic<bool>& running,
                                 std::atomic<std::uint64_t>& pings,
                                 std::atomic<std::uint64_t>& pongs) {
    asio::steady_timer timer(control.get_executor());
    timer.expires_after(offset);
    const auto ping = *proto::encode(RelayRequest{RelayRequest::Ping{}});
    // Only the lowest length byte is filled in, so the encoded ping has to stay below 256 bytes.
    const std::array<std::uint8_t, 4> header{0, 0, 0, static_cast<std::uint8_t>(ping.size())};
    while (running) {
        co_await timer.async_wait(use);
        if (!running) break;
        // Set before the write, so the period runs from ping to ping and the time spent waiting
        // for the pong is not added.
        timer.expires_after(period);
        const auto [error, n] = co_await asio::async_write(
            control, std::array{asio::buffer(header), asio::buffer(ping)}, use);
        (void)n;
        if (error) co_return;
        ++pings;
        // The answer is taken as six bytes without decoding; one of another length would put the
        // following reads out of step.
        std::array<std::uint8_t, 6> pong{};
        const auto [read_error, m] = co_await asio::async_read(control, asio::buffer(pong), use);
        (void)m;
        if (read_error) co_return;
        ++pongs;
    }
}

// Writes `rate` bytes a second in 16 KiB pieces until told to stop.
asio::awaitable<void> stream(tcp::socket& from, double rate, std::atomic<bool>& running) {
    std::vector<std::uint8_t> chunk(16 * 1024, 0x3C);
    asio::steady_timer timer(from.get_executor());
    // Time between pieces: 16,384 bytes at 2,000,000 a second make 8.192 ms.
    const auto every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(chunk.size()) / rate));
    auto next = Clock::now();
    while (running) {
        const auto [error, n] = co_await asio::async_write(from, asio::buffer(chunk), use);
        (void)n;
        if (error) co_return;
        // Counted from the previous due time, not from now. After a slow write the next due times
        // may already be past; the timer then fires at once and the stream catches up to its
        // average rate.
        next += every;
        timer.expires_at(next);
        co_await timer.async_wait(use);
    }
}

// Counts whatever arrives, in any piece size. It does not watch `running`: it ends on a socket
// error, or is abandoned when the io_context stops.
asio::awaitable<void> drain(tcp::socket& to, std::atomic<std::uint64_t>& received) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const auto [error, n] = co_await to.async_read_some(asio::buffer(buffer), use);
        if (error) co_return;
        received += n;
    }
}

// Builds the load in stages so that each growth in memory has one cause: idle relay, then
// registered hosts, then joined sessions. The coroutines start only after this blocking setup,
// when the vectors no longer grow, because they keep references to the sockets inside.
Load load(const std::string& program, const Settings& settings) {
    Relay relay(program);
    asio::io_context io;
    Load result;
    const auto idle = velto_test::resident_bytes(relay.pid());
    std::vector<tcp::socket> controls;
    std::vector<std::uint32_t> ids;
    controls.reserve(static_cast<std::size_t>(settings.hosts));
    for (int i = 0; i < settings.hosts; ++i) {
        controls.push_back(connect_to(io, relay.port()));
        ids.push_back(register_host(controls.back(), relay::DeviceKey::generate()));
    }
    const auto with_hosts = velto_test::resident_bytes(relay.pid());
    result.bytes_per_host = static_cast<double>(with_hosts - idle) / settings.hosts;

    std::vector<Session> sessions;
    for (int i = 0; i < settings.sessions; ++i) {
        sessions.push_back(join(io, relay.port(), controls[static_cast<std::size_t>(i)],
                                ids[static_cast<std::size_t>(i)]));
    }
    const auto with_sessions = velto_test::resident_bytes(relay.pid());
    result.bytes_per_session = static_cast<double>(with_sessions - with_hosts) / settings.sessions;

    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> pings{0};
    std::atomic<std::uint64_t> pongs{0};
    std::atomic<std::uint64_t> received{0};
    const auto period = std::chrono::seconds(30);
    for (int i = settings.sessions; i < settings.hosts; ++i) {
        // Hosts with a session keep their control connection quiet here; the rest ping, evenly
        // spread over the period.
        const auto offset = period * i / settings.hosts;
        asio::co_spawn(io,
                       keep_alive(controls[static_cast<std::size_t>(i)], offset, period, running,
                                  pings, pongs),
                       asio::detached);
    }
    for (auto& session : sessions) {
        asio::co_spawn(io, stream(session.viewer, 2e6, running), asio::detached);
        asio::co_spawn(io, drain(session.host, received), asio::detached);
    }
    // Started after the coroutines are queued, since run() returns at once when there is no work.
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the streams settle
    const double cpu_before = bench::cpu_seconds(relay.pid());
    const auto received_before = received.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(settings.seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    result.cores = (bench::cpu_seconds(relay.pid()) - cpu_before) / wall;
    result.streamed_mb_per_s = static_cast<double>(received.load() - received_before) / wall / 1e6;
    result.resident_mib = static_cast<double>(velto_test::resident_bytes(relay.pid())) / (1 << 20);
    running = false;
    // Needed besides the flag: the drains would read on and a ping timer may have up to 30 seconds
    // left, so without the stop the joins below would wait for them.
    io.stop();
    for (auto& thread : threads) thread.join();
    // With the default settings the load lasts about 22 seconds, less than the ping period, so a
    // host pings at most once. The stop can leave a ping that was sent but not yet answered.
    result.pings = pings.load();
    result.pongs = pongs.load();
    return result;
}

// Sorts its own copy and takes the element at size / 2: the middle one of three, the upper of the
// two middle ones of four. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    // Arguments are read in pairs of name and number; unknown names are passed over. Counts are
    // cut to whole numbers, so 2.9 runs are 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const double value = std::stod(argv[i + 1]);
        if (arg == "--gigabytes")
            settings.gigabytes = value;
        else if (arg == "--runs")
            settings.runs = static_cast<int>(value);
        else if (arg == "--hosts")
            settings.hosts = static_cast<int>(value);
        else if (arg == "--sessions")
            settings.sessions = static_cast<int>(value);
        else if (arg == "--seconds")
            settings.seconds = static_cast<int>(value);
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string program = VELTO_RELAY_PROGRAM;

    std::vector<double> relay_cpu;
    std::vector<double> socat_cpu;
    for (int run = 0; run < settings.runs; ++run) {
        // Alternate which goes first, so that a burst of other work on the machine does not
        // always fall on the same side.
        if (run % 2 == 0) {
            relay_cpu.push_back(relay_cpu_per_gb(program, settings.gigabytes));
            socat_cpu.push_back(socat_cpu_per_gb(settings.gigabytes));
        } else {
            socat_cpu.push_back(socat_cpu_per_gb(settings.gigabytes));
            relay_cpu.push_back(relay_cpu_per_gb(program, settings.gigabytes));
        }
        std::printf(
            "forwarding run %d: velto-relay %.3f CPU s/GB, socat %.3f CPU s/GB, ratio %.2f\n",
            run + 1, relay_cpu.back(), socat_cpu.back(), relay_cpu.back() / socat_cpu.back());
    }
    std::printf(
        "forwarding: velto-relay %.3f CPU s/GB, socat %.3f CPU s/GB (medians of %d), "
        "ratio %.2f (goal <= 1.2)\n",
        median(relay_cpu), median(socat_cpu), settings.runs, median(relay_cpu) / median(socat_cpu));

    constexpr int kTrips = 20'000;
    for (int run = 0; run < settings.runs; ++run) {
        // What is printed as added is the difference between percentiles, not a percentile of
        // differences: a p50 of 30 through the relay and 12 direct gives 18.
        const auto direct = direct_latency(kTrips);
        const auto through = relay_latency(program, kTrips);
        const auto socat = socat_latency(kTrips);
        std::printf(
            "latency run %d (64-byte round trip, us): direct p50 %.1f p99 %.1f; "
            "velto-relay adds p50 %.1f p99 %.1f; socat adds p50 %.1f p99 %.1f\n",
            run + 1, direct.p50, direct.p99, through.p50 - direct.p50, through.p99 - direct.p99,
            socat.p50 - direct.p50, socat.p99 - direct.p99);
    }

    const auto loaded = load(program, settings);
    std::printf(
        "memory: %.1f KiB per registered host (%d hosts), %.1f KiB per session (%d "
        "sessions; kernel pipe pages not included)\n",
        loaded.bytes_per_host / 1024, settings.hosts, loaded.bytes_per_session / 1024,
        settings.sessions);
    std::printf(
        "load: %d hosts pinging every 30 s + %d sessions at 2 MB/s for %d s: relay %.2f "
        "cores, %.1f MiB resident, %.1f MB/s streamed, %llu/%llu pings answered\n",
        settings.hosts, settings.sessions, settings.seconds, loaded.cores, loaded.resident_mib,
        loaded.streamed_mb_per_s, static_cast<unsigned long long>(loaded.pongs),
        static_cast<unsigned long long>(loaded.pings));
    return 0;
}
