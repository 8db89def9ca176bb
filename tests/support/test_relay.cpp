/*
 * Runs a relay server over an in-memory registry with its per-network and rate limits lifted, on
 * the caller's executor. The registry is shared with the server, so id_for() asks the same one
 * that serves the clients. Fault settings live in a shared, mutex-guarded block: set_faults()
 * writes it and the server's callback reads it, so the two may run on different threads.
 */
#include "tests/support/test_relay.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace velto_test {

TestRelay::TestRelay(boost::asio::any_io_executor executor, RelayOptions options) {
    auto registry = relayd::Registry::in_memory();
    if (!registry) {
        throw std::runtime_error(std::string(relayd::message(registry.error())));
    }
    registry_ = std::move(*registry);
    relayd::ServerOptions server;
    server.listen = {boost::asio::ip::address_v4::loopback(), options.port};
    server.account_server = options.account_server;
    // Every client of a test comes from 127.0.0.1: only the global cap stays.
    server.limits.max_per_network = std::numeric_limits<std::size_t>::max();
    server.limits.sessions_per_network = std::numeric_limits<std::size_t>::max();
    server.limits.new_keys_per_network_per_day = std::numeric_limits<double>::infinity();
    server.limits.new_keys_per_day = std::numeric_limits<double>::infinity();
    server.limits.requests_per_second = std::numeric_limits<double>::infinity();
    server.limits.request_burst = std::numeric_limits<double>::max();
    // The lambda holds its own reference to the block, so it stays valid however long the callback
    // is kept, and returns a copy made under the lock.
    server.faults = [faults = faults_] {
        const std::lock_guard lock(faults->mutex);
        return faults->faults;
    };
    auto started = relayd::Server::start(std::move(executor), std::move(server), registry_);
    if (!started) {
        throw std::runtime_error(std::string(relayd::message(started.error())));
    }
    server_ = std::move(*started);
    // With options.port 0 the system picks the port, so the bound one is read back.
    port_ = server_->local_endpoint().port();
}

TestRelay::~TestRelay() {
    // A constructor that throws never gets here, so server_ is set.
    server_->stop();
}

std::string TestRelay::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void TestRelay::set_faults(RelayFaults faults) {
    const std::lock_guard lock(faults_->mutex);
    faults_->faults = std::move(faults);
}

std::size_t TestRelay::registrations() const {
    return server_->counts().registrations;
}

std::uint32_t TestRelay::id_for(const relay::DeviceKey::PublicKey& key) const {
    const auto id = registry_->id_for(key);
    if (!id) {
        throw std::runtime_error(std::string(relayd::message(id.error())));
    }
    return *id;
}

}  // namespace velto_test
