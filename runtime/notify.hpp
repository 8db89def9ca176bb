#pragma once

// Notify-one with one stored wake-up, shared between tasks through std::shared_ptr<Notify>.
// notify_one() wakes the longest-waiting notified() call; when nobody waits, it stores one
// wake-up (at most one) that the next notified() takes at once. discard_stored() drops a stored
// wake-up, so that a request made while nothing was running does not hit what runs next.
//
// A waiter cancelled after it was woken passes its wake-up on, so none is lost. As a select
// source (see select.hpp) a Notify is ready while it holds a stored wake-up: a select never
// competes with notified() calls for a wake-up, it takes only stored ones.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "runtime/waker.hpp"

namespace runtime {

class Notify {
  public:
    using value_type = std::monostate;

    static std::shared_ptr<Notify> create() { return std::make_shared<Notify>(); }

    void notify_one();
    boost::asio::awaitable<void> notified();
    // Drops a stored wake-up; true when there was one.
    bool discard_stored();

    // Select hooks.
    std::optional<value_type> try_take();
    void arm(const WakerPtr& waker);
    void disarm(const WakerPtr& waker);

  private:
    struct Waiter {
        WakerPtr waker = Waker::create();
        bool woken = false;
    };

    // Called with the mutex held; the wakers to fire once it is released.
    std::vector<WakerPtr> notify_locked();

    std::mutex mutex_;
    bool stored_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;  // notified() calls, oldest first
    WaiterList observers_;                         // selects, waiting for a stored wake-up
};

}  // namespace runtime
