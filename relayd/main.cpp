// velto-relay: the relay server as a program.
//
//   velto-relay [--listen ADDR:PORT] [--state DIR] [--account-server-key KEY]
//               [--max-connections N] [--max-per-address N]
//               [--address-rate REQUESTS_PER_SECOND] [--address-burst N]
//               [--ipv6-prefix BITS] [--sessions-per-network N]
//               [--session-rate BYTES_PER_SECOND] [--network-rate BYTES_PER_SECOND]
//               [--new-keys-per-network N] [--new-keys-per-day N] [--forget-unused-days D]
//   velto-relay --help | --version
//
// The limits "per address" count per network: an IPv4 address, or an IPv6 prefix of
// --ipv6-prefix bits (64). relayd/DESIGN.md gives every limit, its default and why.
//
// Listens on ADDR:PORT (default 0.0.0.0:21116; "[::]:21116" takes IPv6 and IPv4), keeps its
// registry in DIR (default $STATE_DIRECTORY, as systemd sets it, else /var/lib/velto-relay),
// logs one line per event to standard output (VELTO_LOG sets the filter; "info" without it) and
// a summary of its counts every minute, and stops cleanly on SIGTERM or SIGINT. Exits 1 with a
// message when it cannot start (the port taken, the state directory unusable), 2 on bad usage.
//
// The tests' build of this program (VELTO_RELAY_TEST_OPTIONS) also takes "--time-scale N", which
// makes every deadline of the relay pass N times faster; the shipped program has no such option.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "relay/account.hpp"
#include "relayd/number_argument.hpp"
#include "relayd/registry.hpp"
#include "relayd/server.hpp"
#include "velto_version.hpp"

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "relayd";

constexpr const char* kUsage =
    "usage: velto-relay [--listen ADDR:PORT] [--state DIR] [--account-server-key KEY]\n"
    "                   [--max-connections N] [--max-per-address N]\n"
    "                   [--address-rate REQUESTS_PER_SECOND] [--address-burst N]\n"
    "                   [--ipv6-prefix BITS] [--sessions-per-network N]\n"
    "                   [--session-rate BYTES_PER_SECOND] [--network-rate BYTES_PER_SECOND]\n"
    "                   [--new-keys-per-network N] [--new-keys-per-day N]\n"
    "                   [--forget-unused-days D]\n"
    "       velto-relay --help | --version\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// --help and --version, which take no value and end the program at once.
std::optional<int> informational(std::string_view arg) {
    if (arg == "--help") {
        std::fputs(kUsage, stdout);
        std::fputs(
            "\nThe relay server of velto Remote: gives each computer its ID and connects viewers\n"
            "with the computers they ask for. See velto-relay(8).\n",
            stdout);
        return 0;
    }
    if (arg == "--version") {
        std::printf("velto-relay %s\n", velto::kVersion);
        return 0;
    }
    return std::nullopt;
}

using relayd::parse_number;

// An option that sets one of the newer limits; parse() false on a bad value.
struct LimitOption {
    std::function<bool(std::string_view)> parse;
};

template <class T>
std::function<bool(std::string_view)> at_least(T& out, T least) {
    return [&out, least](std::string_view text) { return parse_number(text, out) && out >= least; };
}

std::optional<LimitOption> limit_option(std::string_view arg, relayd::Limits& limits) {
    if (arg == "--ipv6-prefix") {
        return LimitOption{[&limits](std::string_view text) {
            return parse_number(text, limits.ipv6_prefix) && limits.ipv6_prefix >= 32 &&
                   limits.ipv6_prefix <= 128;
        }};
    }
    if (arg == "--sessions-per-network")
        return LimitOption{at_least<std::size_t>(limits.sessions_per_network, 1)};
    if (arg == "--session-rate") return LimitOption{at_least(limits.session_bytes_per_second, 0.0)};
    if (arg == "--network-rate") return LimitOption{at_least(limits.network_bytes_per_second, 0.0)};
    if (arg == "--new-keys-per-network") {
        return LimitOption{at_least(limits.new_keys_per_network_per_day, 0.0)};
    }
    if (arg == "--new-keys-per-day") return LimitOption{at_least(limits.new_keys_per_day, 0.0)};
    return std::nullopt;
}

// "1.2.3.4:21116", "[::]:21116" or "[::1]:21116".
std::optional<asio::ip::tcp::endpoint> parse_listen(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    std::uint16_t port = 0;
    if (!parse_number(text.substr(colon + 1), port)) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address goes in brackets
    }
    boost::system::error_code error;
    const auto address = asio::ip::make_address(std::string(host), error);
    if (error) return std::nullopt;
    return asio::ip::tcp::endpoint(address, port);
}

std::filesystem::path default_state_dir() {
    // systemd's StateDirectory= sets this; it may list several directories, the first is ours.
    if (const char* from_systemd = std::getenv("STATE_DIRECTORY");
        from_systemd != nullptr && *from_systemd != '\0') {
        const std::string_view dirs = from_systemd;
        return std::filesystem::path(std::string(dirs.substr(0, dirs.find(':'))));
    }
    return "/var/lib/velto-relay";
}

void install_logging() {
    logging::Config config;
    const char* filter = std::getenv("VELTO_LOG");
    config.filter = filter != nullptr ? logging::Filter::from_env_value(filter)
                                      : *logging::Filter::parse("info");
    // A journal or a file gets plain text.
    config.colour = isatty(STDOUT_FILENO) == 1 && logging::colour_from_environment();
    (void)logging::install(std::move(config));
}

// A relay holds one descriptor per connection: take all the descriptors the system allows; the
// limit then in force.
rlim_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
        (void)getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// Holds the connections to what the descriptors allow, so that the relay refuses with
// Unavailable at its limit instead of failing to accept: a connection takes one descriptor and a
// session's pipes four more; the pool of refusals being answered and a reserve for the registry,
// the log and the listener stay free.
void fit_to_descriptors(relayd::Limits& limits, rlim_t descriptors) {
    constexpr std::size_t kReserve = 64;
    if (descriptors == RLIM_INFINITY) return;
    const auto available = static_cast<std::size_t>(descriptors);
    const std::size_t refusals = std::max<std::size_t>(64, limits.max_connections / 32);
    limits.descriptors = available > kReserve + refusals ? available - kReserve - refusals : 1;
    if (limits.descriptors < limits.max_connections) {
        VLOG_WITH(
            logging::Level::Warn, kTarget,
            logging::fields("max_connections", limits.max_connections, "descriptors", available),
            "the descriptor limit is lower than the connection cap: the relay will refuse "
            "connections with Unavailable once its descriptors are in use");
    }
}

asio::awaitable<void> summarise(const relayd::Server& server, std::chrono::nanoseconds every) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(every);
        const auto [error] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        const auto counts = server.counts();
        VLOG_WITH(
            logging::Level::Info, kTarget,
            logging::fields(
                "connections", counts.connections, "hosts", counts.hosts, "waiting", counts.waiting,
                "sessions", counts.sessions, "devices", counts.devices, "registrations",
                counts.registrations, "sessions_started", counts.sessions_started,
                "forwarded_bytes", counts.forwarded_bytes, "refused", counts.refused,
                "refused_curtly", counts.refused_curtly, "rate_limited", counts.rate_limited,
                "dropped_hosts", counts.dropped_hosts, "sessions_refused", counts.sessions_refused,
                "networks", counts.networks, "new_keys_refused", counts.new_keys_refused,
                "forgotten_keys", counts.forgotten_keys, "registry_shed", counts.registry_shed),
            "summary");
    }
}

}  // namespace

int main(int argc, char** argv) {
    relayd::ServerOptions options;
    std::filesystem::path state_dir = default_state_dir();
    double time_scale = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (const auto done = informational(arg)) return *done;
        if (i + 1 >= argc) return usage();
        const std::string_view value = argv[++i];
        if (arg == "--listen") {
            const auto endpoint = parse_listen(value);
            if (!endpoint) return usage();
            options.listen = *endpoint;
        } else if (arg == "--state") {
            if (value.empty()) return usage();
            state_dir = std::string(value);
        } else if (arg == "--account-server-key") {
            options.account_server = relay::account::decode_key(value);
            if (!options.account_server) return usage();
        } else if (arg == "--max-connections") {
            if (!parse_number(value, options.limits.max_connections)) return usage();
        } else if (arg == "--max-per-address") {
            if (!parse_number(value, options.limits.max_per_network)) return usage();
        } else if (arg == "--address-rate") {
            if (!parse_number(value, options.limits.requests_per_second) ||
                options.limits.requests_per_second < 0) {
                return usage();
            }
        } else if (arg == "--address-burst") {
            if (!parse_number(value, options.limits.request_burst) ||
                options.limits.request_burst < 1) {
                return usage();
            }
        } else if (arg == "--forget-unused-days") {
            double days = 0;
            if (!parse_number(value, days) || days <= 0 || days > 36'500) return usage();
            options.forget_unused_after = std::chrono::seconds(
                std::max<std::int64_t>(1, static_cast<std::int64_t>(days * 86'400)));
        } else if (const auto limit = limit_option(arg, options.limits)) {
            if (!limit->parse(value)) return usage();
#ifdef VELTO_RELAY_TEST_OPTIONS
        } else if (arg == "--time-scale") {
            if (!parse_number(value, time_scale) || time_scale < 1) return usage();
#endif
        } else {
            return usage();
        }
    }
    auto scaled = [time_scale](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / time_scale);
    };
    options.deadlines.request = scaled(options.deadlines.request);
    options.deadlines.registration = scaled(options.deadlines.registration);
    options.deadlines.token = scaled(options.deadlines.token);
    options.deadlines.write = scaled(options.deadlines.write);

    // The registry is the relay's alone.
    umask(077);
    install_logging();
    fit_to_descriptors(options.limits, raise_descriptor_limit());

    // Signals are taken by sigwait below, not by any thread of the relay.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A peer that vanishes mid-write must not end the process.
    signal(SIGPIPE, SIG_IGN);

    auto registry = relayd::Registry::open(state_dir);
    if (!registry) {
        std::fprintf(stderr, "velto-relay: %s: %s\n", state_dir.c_str(),
                     std::string(relayd::message(registry.error())).c_str());
        return 1;
    }

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    auto server = relayd::Server::start(context.get_executor(), options,
                                        std::shared_ptr<relayd::Registry>(std::move(*registry)));
    if (!server) {
        const auto address = options.listen.address().to_string();
        std::fprintf(stderr, "velto-relay: %s port %u: %s\n", address.c_str(),
                     static_cast<unsigned>(options.listen.port()),
                     std::string(relayd::message(server.error())).c_str());
        return 1;
    }
    const auto endpoint = (*server)->local_endpoint();
    const auto listening =
        endpoint.address().is_v6()
            ? "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port())
            : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    VLOG_WITH(
        logging::Level::Info, kTarget,
        logging::fields("address", listening, "accounts", options.account_server ? "on" : "off"),
        "listening");
    asio::co_spawn(context, summarise(**server, scaled(std::chrono::minutes(1))), asio::detached);

    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> runners;
    for (unsigned i = 0; i < threads; ++i) {
        runners.emplace_back([&context] { context.run(); });
    }
    int received = 0;
    sigwait(&signals, &received);
    VLOG_INFO(kTarget, "stopping on {}", received == SIGTERM ? "SIGTERM" : "SIGINT");
    (*server)->stop();
    work.reset();
    context.stop();
    for (auto& runner : runners) runner.join();
    server->reset();
    VLOG_INFO(kTarget, "stopped");
    return 0;
}
