// The relay server in-process, for what a test relay inside another program leaves behind when
// it stops: nothing may keep its io_context busy (and its memory held) afterwards.
#include "relayd/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "relay/device_key.hpp"
#include "relayd/registry.hpp"
#include "tests/relayd/relay_process.hpp"

namespace {

using namespace std::chrono_literals;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;
using relayd_test::registered_id;
using relayd_test::Wire;

// Runs an io_context on a thread of its own; stops it if it has not run out of work by the end.
struct Runner {
    explicit Runner(boost::asio::io_context& context)
        : io(context), ran_out(std::async(std::launch::async, [this] { io.run(); })) {}
    ~Runner() {
        io.stop();
        ran_out.wait();
    }
    boost::asio::io_context& io;
    std::future<void> ran_out;
};

TEST(RelayServer, StopLetsGoOfAViewerWaitingForItsHostAtOnce) {
    boost::asio::io_context io;
    auto registry = relayd::Registry::in_memory();
    ASSERT_TRUE(registry);
    relayd::ServerOptions options;
    options.listen = {boost::asio::ip::address_v4::loopback(), 0};
    // Far beyond the test's patience: only stop() can end the viewer's wait in time.
    options.deadlines.token = 1h;
    auto server = relayd::Server::start(io.get_executor(), std::move(options),
                                        std::shared_ptr<relayd::Registry>(std::move(*registry)));
    ASSERT_TRUE(server);
    Runner runner(io);
    const std::string address = "127.0.0.1:" + std::to_string((*server)->local_endpoint().port());

    Wire host(address);
    const auto id = registered_id(host.register_host(relay::DeviceKey::generate()));
    ASSERT_NE(id, 0u);
    Wire viewer(address);
    viewer.send(RelayRequest::Connect{id});
    const auto incoming = host.answer();
    ASSERT_TRUE(incoming && std::holds_alternative<RelayResponse::Incoming>(*incoming));
    EXPECT_EQ((*server)->counts().waiting, 1u);

    server->reset();
    EXPECT_TRUE(viewer.closed_by_relay());
    EXPECT_TRUE(host.closed_by_relay());
    // Once every connection and timer has let go, the io_context has nothing left to run.
    EXPECT_EQ(runner.ran_out.wait_for(20s), std::future_status::ready)
        << "the stopped relay still waits on something";
}

// A host that sends Pings and never reads its Pongs fills its connection's buffers; the relay
// drops it instead of waiting in a write for ever, and no one finds it online.
TEST(RelayServer, AHostThatStopsReadingIsDropped) {
    boost::asio::io_context io;
    auto registry = relayd::Registry::in_memory();
    ASSERT_TRUE(registry);
    relayd::ServerOptions options;
    options.listen = {boost::asio::ip::address_v4::loopback(), 0};
    // Pings as fast as the host sends them, so that its Pongs pile up quickly.
    options.limits.pings_per_second = std::numeric_limits<double>::infinity();
    options.deadlines.write = 2s;
    auto server = relayd::Server::start(io.get_executor(), std::move(options),
                                        std::shared_ptr<relayd::Registry>(std::move(*registry)));
    ASSERT_TRUE(server);
    Runner runner(io);
    const std::string address = "127.0.0.1:" + std::to_string((*server)->local_endpoint().port());

    Wire host(address, "127.0.0.1", 1024);
    ASSERT_NE(registered_id(host.register_host(relay::DeviceKey::generate())), 0u);
    ASSERT_EQ((*server)->counts().hosts, 1u);
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
        while (!stop && host.send_some(RelayRequest::Ping{})) {
        }
    });
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while ((*server)->counts().hosts != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ((*server)->counts().hosts, 0u);
    stop = true;
    host.close();
    pinger.join();
}

}  // namespace
