// test-relay: the loopback relay as a program, to try two instances of the application on one
// machine or to give a benchmark a relay with added latency.
//
//   test-relay [--port N] [--latency-ms N] [--account-server-key KEY]
//
// Prints the relay address ("127.0.0.1:PORT") on its first line, then serves until SIGINT or
// SIGTERM.
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include "relay/account.hpp"
#include "relayd/number_argument.hpp"
#include "tests/support/test_relay.hpp"

namespace {

int usage() {
    std::fputs("usage: test-relay [--port N] [--latency-ms N] [--account-server-key KEY]\n",
               stderr);
    return 2;
}

using relayd::parse_number;

}  // namespace

int main(int argc, char** argv) {
    velto_test::RelayOptions options;
    velto_test::RelayFaults faults;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string_view value = argv[++i];
        if (arg == "--port") {
            if (!parse_number(value, options.port)) return usage();
        } else if (arg == "--latency-ms") {
            unsigned ms = 0;
            if (!parse_number(value, ms)) return usage();
            faults.latency = std::chrono::milliseconds(ms);
        } else if (arg == "--account-server-key") {
            options.account_server = relay::account::decode_key(value);
            if (!options.account_server) return usage();
        } else {
            return usage();
        }
    }

    // Signals are taken by sigwait below, not by any thread of the relay.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread runner([&context] { context.run(); });
    int status = 0;
    try {
        velto_test::TestRelay relay(context.get_executor(), options);
        relay.set_faults(faults);
        std::printf("%s\n", relay.address().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "test-relay: %s\n", error.what());
        status = 1;
    }
    work.reset();
    context.stop();
    runner.join();
    return status;
}
