// The owner of the device registry: one thread of its own runs every database statement, so
// that no I/O thread ever waits for the disk or for another program holding the database, and
// the relay's memory answers for every key it knows.
//
// The memory holds each known key's ID (an ID never changes) and each bound device's account
// and name, loaded once at start. A registration of a known key is answered from it and writes
// nothing unless its binding changed; only a new key, a changed binding, a device list and the
// daily upkeep reach the database thread. Its queue is short: when it is full, or the database
// was found busy within the last second, a call is shed at once with Busy (the relay answers
// Unavailable) instead of waiting behind the lock.
//
// New keys are written with a full sync before their ID is handed out. A key registered once is
// "unkept"; registered again, or still online at an upkeep, it is kept for good. forget_unused()
// deletes unkept keys older than a period that no account binds and that are not online.
//
// Calls that await may come from any coroutine; the others from any thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "relayd/registry.hpp"

namespace relayd {

enum class StoreError {
    // The database is busy or its queue full: the call was shed.
    Busy,
    // The database refused the call.
    Failed,
};

std::string_view message(StoreError error);

class Store {
  public:
    struct Known {
        std::uint32_t id = 0;
        // Registered more than once (or from before keys were counted): never forgotten.
        bool kept = true;
    };

    // Loads the registry's keys and bindings into memory and starts the database thread.
    static std::expected<std::unique_ptr<Store>, RegistryError> start(
        std::shared_ptr<Registry> registry);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The ID of a key the registry knows, from memory.
    std::optional<Known> known(const DeviceKeyBytes& key) const;
    // Draws and durably stores an ID for a new key (or the one it got meanwhile).
    boost::asio::awaitable<std::expected<std::uint32_t, StoreError>> add(DeviceKeyBytes key);
    // Marks a key as coming back, without waiting; dropped when the queue is full (the next
    // registration marks it).
    void keep(const DeviceKeyBytes& key);
    // Binds `id` to `account` under `name`, or unbinds it (no account); writes only a change.
    boost::asio::awaitable<std::expected<void, StoreError>> bind(
        std::uint32_t id, std::optional<std::pair<std::string, std::string>> binding);
    boost::asio::awaitable<std::expected<std::vector<BoundDevice>, StoreError>> devices(
        std::string account);
    // Forgets unkept keys first seen more than `unused_for` ago, except those of `online` IDs,
    // which are kept for good; how many were forgotten. Runs on the database thread, waited for.
    boost::asio::awaitable<std::expected<std::size_t, StoreError>> forget_unused(
        std::chrono::seconds unused_for, std::vector<std::uint32_t> online);

    // Keys known, from memory.
    std::size_t device_count() const;
    // Calls shed since start.
    std::uint64_t shed() const { return shed_.load(std::memory_order_relaxed); }

  private:
    struct KeyHash {
        std::size_t operator()(const DeviceKeyBytes& key) const noexcept;
    };
    using Binding = std::pair<std::string, std::string>;

    explicit Store(std::shared_ptr<Registry> registry);

    // Runs `job` on the database thread and resumes the caller on its own executor; Busy
    // without running it when the queue is full or the database was busy a moment ago.
    template <class R, class Job>
    boost::asio::awaitable<std::expected<R, StoreError>> run(Job& job);
    // Whether a call may be queued now; counts it when it may.
    bool admit_call();
    void finish_call(bool busy);

    const std::shared_ptr<Registry> registry_;
    mutable std::mutex mutex_;
    std::unordered_map<DeviceKeyBytes, Known, KeyHash> keys_;
    std::unordered_map<std::uint32_t, Binding> bindings_;

    std::atomic<std::size_t> queued_{0};
    std::atomic<std::int64_t> busy_until_{0};
    std::atomic<std::uint64_t> shed_{0};
    boost::asio::thread_pool thread_{1};
};

}  // namespace relayd
