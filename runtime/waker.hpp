#pragma once

// A Waker is the one-shot wake-up on which every waiting primitive of the runtime is built. A
// coroutine that must wait creates a Waker, registers it with one or more sources (a channel, a
// watch, a timer...) and awaits it; the first source that becomes ready fires it. Firing is
// thread-safe and idempotent; the awaiting coroutine is resumed on its own executor. A Waker
// carries no value: the woken coroutine takes what it wants from the source afterwards, under the
// source's lock, so a waiter that is cancelled after being woken never loses an item.
//
// Owned through std::shared_ptr by the waiting coroutine and, while registered, by the sources.
// Lifecycle: created unfired -> fired (final). It is awaited at most once.
//
// WaiterList is the list of registered Wakers that each source keeps under its own mutex.

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace runtime {

class Waker : public std::enable_shared_from_this<Waker> {
  public:
    static std::shared_ptr<Waker> create() { return std::make_shared<Waker>(); }

    // Marks the waker fired and resumes its waiter, if any. Safe from any thread, any number of
    // times; only the first call has an effect.
    void fire() {
        std::optional<Completion> completion;
        {
            const std::lock_guard lock(mutex_);
            if (fired_) return;
            fired_ = true;
            completion.swap(completion_);
        }
        if (completion) (*completion)(boost::system::error_code());
    }

    bool fired() const {
        const std::lock_guard lock(mutex_);
        return fired_;
    }

    // Completes once the waker has fired (at once if it already has). A cancellation of the
    // awaiting operation completes it with operation_aborted. See also wait_for().
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler) { self->start(std::move(handler)); }, token);
    }

  private:
    // Resumes the waiter with an error code, on its own executor.
    using Completion = std::move_only_function<void(boost::system::error_code)>;

    template <class H>
    void start(H handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        const auto executor = boost::asio::get_associated_executor(handler);
        // Never resumes the waiter inline: fire() may run under a source's lock or on a foreign
        // thread, and the waiter must run on its own executor. Deferred, not posted: fired from a
        // runtime thread, the waiter runs on that same thread once the firing handler returns,
        // instead of waking an idle thread to run it while this one goes idle (fired from any
        // other thread, deferring is posting). Runtime threads never block on a task, so a waiter
        // queued this way always runs once the current handler has returned.
        Completion completion = [handler = std::move(handler), slot,
                                 executor](boost::system::error_code ec) mutable {
            boost::asio::defer(executor, [handler = std::move(handler), slot, ec]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)(ec);
            });
        };
        std::unique_lock lock(mutex_);
        if (fired_) {
            lock.unlock();
            completion(boost::system::error_code());
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](boost::asio::cancellation_type) {
                if (const auto self = weak.lock()) self->cancel();
            });
        }
        completion_.emplace(std::move(completion));
    }

    void cancel() {
        std::optional<Completion> completion;
        {
            const std::lock_guard lock(mutex_);
            completion.swap(completion_);
        }
        if (completion) (*completion)(boost::asio::error::operation_aborted);
    }

    mutable std::mutex mutex_;
    bool fired_ = false;
    std::optional<Completion> completion_;
};

using WakerPtr = std::shared_ptr<Waker>;

// The registered wakers of one source. Not synchronised: the source guards it with its own mutex.
class WaiterList {
  public:
    void add(WakerPtr waker) { wakers_.push_back(std::move(waker)); }

    void remove(const WakerPtr& waker) { std::erase(wakers_, waker); }

    bool empty() const { return wakers_.empty(); }

    // Takes every registered waker out, to be fired once the source's lock is released.
    std::vector<WakerPtr> take() { return std::exchange(wakers_, {}); }

  private:
    std::vector<WakerPtr> wakers_;
};

inline void fire_all(const std::vector<WakerPtr>& wakers) {
    for (const auto& waker : wakers) waker->fire();
}

// Takes a value with `take` (called with `mutex` held; empty optional = not ready yet), waiting on
// `waiters` until it yields one. The registration is withdrawn if the wait is cancelled.
template <class Take>
auto take_or_wait(std::mutex& mutex, WaiterList& waiters, Take take)
    -> boost::asio::awaitable<typename std::invoke_result_t<Take&>::value_type>;

// Runs `change` with `mutex` held; `change` returns the wakers to fire, which fire once the mutex
// is released.
template <class Change>
void wake_after(std::mutex& mutex, Change change) {
    std::vector<WakerPtr> wakers;
    {
        const std::lock_guard lock(mutex);
        wakers = change();
    }
    fire_all(wakers);
}

// The end of a source's one sender: marks it gone (the state's `sender_alive`), wakes every waiter
// so that each sees what is left and then the end, and lets go of the state.
template <class State>
void release_sender(std::shared_ptr<State>& state) {
    if (!state) return;
    wake_after(state->mutex, [&state] {
        state->sender_alive = false;
        return state->waiters.take();
    });
    state.reset();
}

// The arm() of a select source: fires `waker` at once when `ready()` (called with `mutex` held),
// else registers it with `waiters`.
template <class Ready>
void arm_unless_ready(std::mutex& mutex, WaiterList& waiters, const WakerPtr& waker, Ready ready) {
    {
        const std::lock_guard lock(mutex);
        if (!ready()) {
            waiters.add(waker);
            return;
        }
    }
    waker->fire();
}

// The disarm() of a select source.
inline void disarm_from(std::mutex& mutex, WaiterList& waiters, const WakerPtr& waker) {
    const std::lock_guard lock(mutex);
    waiters.remove(waker);
}

// Awaits `waker`, then refuses to go on if the awaiting coroutine was cancelled meanwhile: a wake
// that raced with a cancellation must not let the cancelled waiter take an item that whoever
// cancelled it would then throw away.
inline boost::asio::awaitable<void> wait_for(const WakerPtr& waker) {
    co_await waker->async_wait(boost::asio::use_awaitable);
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

template <class Take>
auto take_or_wait(std::mutex& mutex, WaiterList& waiters, Take take)
    -> boost::asio::awaitable<typename std::invoke_result_t<Take&>::value_type> {
    for (;;) {
        const auto waker = Waker::create();
        {
            const std::lock_guard lock(mutex);
            if (auto value = take()) co_return std::move(*value);
            waiters.add(waker);
        }
        try {
            co_await wait_for(waker);
        } catch (...) {
            const std::lock_guard lock(mutex);
            waiters.remove(waker);
            throw;
        }
    }
}

}  // namespace runtime
