#pragma once

// A one-permit asynchronous lock: held across waits, granted first come first served. lock()
// waits for the permit; the Guard it returns gives the permit back when dropped, handing it
// straight to the longest waiter. A waiter cancelled after the permit was handed to it passes
// the permit on. The AsyncMutex may be dropped while Guards are alive; they keep its state.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/waker.hpp"

namespace runtime {

class AsyncMutex {
    struct State;

  public:
    // Holds the permit until dropped. Move-only.
    class Guard {
      public:
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

      private:
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // The permit if it is free and nobody waits for it.
    std::optional<Guard> try_lock();

  private:
    struct Waiter {
        WakerPtr waker = Waker::create();
        bool granted = false;
    };

    struct State {
        // Called with the mutex held: hands the permit to the next waiter or frees it.
        std::vector<WakerPtr> release_locked();

        std::mutex mutex;
        bool held = false;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };

    static void release(State& state);

    std::shared_ptr<State> state_;
};

}  // namespace runtime
