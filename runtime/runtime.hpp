#pragma once

// The process-wide task runtime: one multi-threaded executor for every task, socket and timer,
// and a separate pool for blocking work (screen capture, monitor queries, name resolution).
// Both are created on first use and live until the process exits; at exit the threads are
// stopped and joined, and tasks waiting on a timer, a socket or a wake-up already under way are
// destroyed. A task parked on a channel, watch, notification, one-shot, lock or join whose other
// side is never released is not: it stays parked, and an AbortOnDrop dropped during that teardown
// no longer reaches its task; LeakSanitizer reports such a task in a test program. (Closing the
// window ends the process with _exit, which skips this teardown.)
//
// Tasks: spawn() starts a detached task; spawn_task() returns a Task handle that can be joined
// and aborted. Dropping a Task detaches it; AbortOnDrop aborts it when dropped, so a helper task
// (a connection reader, say) never outlives its owner. Every task runs on a strand of its own, so
// the branches of a select, a time-out or an awaitable operator inside one task never run in
// parallel; tasks must therefore be started through this header, not with co_spawn on
// executor() directly. An exception that escapes a task ends that task and is written to
// standard error; a cancellation (abort) ends it quietly.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/waker.hpp"

namespace runtime {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The executor of the task runtime (hardware concurrency threads, at least 2).
boost::asio::any_io_executor executor();

// The executor of the blocking pool; jobs reach it through blocking().
boost::asio::thread_pool::executor_type blocking_executor();

namespace detail {
// Writes a task's escaped exception to standard error; cancellations are not reported.
void report_task_failure(const std::exception_ptr& error) noexcept;

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `body` and hands its result back as an optional, so that results without a default
// constructor pass through co_spawn.
template <class T>
awaitable<std::optional<TaskValue<T>>> wrap_result(awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(body);
    }
}

// The outcome of one job on the blocking pool, shared by the job and the awaiting task.
template <class V>
struct JobState {
    using Outcome = std::variant<V, std::exception_ptr>;

    void finish(Outcome value) {
        wake_after(mutex, [&] {
            outcome.emplace(std::move(value));
            return waiters.take();
        });
    }

    std::mutex mutex;
    std::optional<Outcome> outcome;
    WaiterList waiters;
};
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor with f's result. An
// exception thrown by f is rethrown to the caller. Cancelling the caller ends its wait at once;
// the job still runs to its end and its result is dropped.
template <class F>
auto blocking(F f) -> awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using V = detail::TaskValue<R>;
    const auto job = std::make_shared<detail::JobState<V>>();
    boost::asio::post(blocking_executor(), [job, f = std::move(f)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(f);
                job->finish(std::monostate{});
            } else {
                job->finish(
                    typename detail::JobState<V>::Outcome(std::in_place_index<0>, std::invoke(f)));
            }
        } catch (...) {
            job->finish(std::current_exception());
        }
    });
    auto outcome = co_await take_or_wait(
        job->mutex, job->waiters, [&job] { return std::exchange(job->outcome, std::nullopt); });
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(outcome));
}

// Starts a detached task on a strand of its own.
void spawn(awaitable<void> task);

namespace detail {
template <class V>
struct TaskState {
    explicit TaskState(boost::asio::strand<boost::asio::any_io_executor> task_strand)
        : strand(std::move(task_strand)) {}

    void finish(std::optional<V> value) {
        wake_after(mutex, [&] {
            done = true;
            result = std::move(value);
            return waiters.take();
        });
    }

    // Called with `mutex` held once `done`: the result, moved out (nullopt when aborted).
    std::optional<std::optional<V>> take_result() {
        if (!done) return std::nullopt;
        return std::optional<std::optional<V>>(std::exchange(result, std::nullopt));
    }

    std::mutex mutex;
    bool done = false;
    std::optional<V> result;
    WaiterList waiters;
    boost::asio::cancellation_signal signal;
    boost::asio::strand<boost::asio::any_io_executor> strand;
};
}  // namespace detail

// The handle of a task started with spawn_task(). Move-only; dropping it detaches the task.
// A Task is also a select source (see select.hpp) that is ready once the task has ended.
template <class T>
class Task {
  public:
    // What join() yields: T, or std::monostate for a task without a result.
    using result_type = detail::TaskValue<T>;
    using value_type = std::optional<result_type>;

    explicit Task(std::shared_ptr<detail::TaskState<result_type>> state)
        : state_(std::move(state)) {}

    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Waits for the task to end; its result, or nullopt when it was aborted or failed. The result
    // is moved out: a second join yields nullopt.
    awaitable<std::optional<result_type>> join() {
        const auto state = state_;
        co_return co_await take_or_wait(state->mutex, state->waiters,
                                        [&state] { return state->take_result(); });
    }

    // Cancels the task at its next suspension point. Safe from any thread; no effect on a task
    // that has ended.
    void abort() const {
        if (!state_) return;
        boost::asio::post(state_->strand, [state = state_] {
            bool done = false;
            {
                const std::lock_guard lock(state->mutex);
                done = state->done;
            }
            if (!done) state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    bool finished() const {
        const std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Select hooks.
    std::optional<value_type> try_take() {
        const std::lock_guard lock(state_->mutex);
        return state_->take_result();
    }
    void arm(const WakerPtr& waker) {
        arm_unless_ready(state_->mutex, state_->waiters, waker, [this] { return state_->done; });
    }
    void disarm(const WakerPtr& waker) { disarm_from(state_->mutex, state_->waiters, waker); }

  private:
    std::shared_ptr<detail::TaskState<result_type>> state_;
};

// Starts `body` as a task on a strand of its own and returns its handle.
template <class T>
Task<T> spawn_task(awaitable<T> body) {
    using V = detail::TaskValue<T>;
    auto strand = boost::asio::make_strand(executor());
    auto state = std::make_shared<detail::TaskState<V>>(strand);
    boost::asio::co_spawn(
        strand, detail::wrap_result(std::move(body)),
        boost::asio::bind_cancellation_slot(
            state->signal.slot(), [state](const std::exception_ptr& error, std::optional<V> value) {
                if (error) detail::report_task_failure(error);
                state->finish(error ? std::nullopt : std::move(value));
            }));
    return Task<T>(std::move(state));
}

// Owns a Task and aborts it when dropped.
template <class T>
class AbortOnDrop {
  public:
    explicit AbortOnDrop(Task<T> task) : task_(std::move(task)) {}
    AbortOnDrop(AbortOnDrop&& other) noexcept : task_(std::exchange(other.task_, std::nullopt)) {}
    AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
        if (this != &other) {
            abort();
            task_ = std::exchange(other.task_, std::nullopt);
        }
        return *this;
    }
    AbortOnDrop(const AbortOnDrop&) = delete;
    AbortOnDrop& operator=(const AbortOnDrop&) = delete;
    ~AbortOnDrop() { abort(); }

    Task<T>& task() { return *task_; }
    const Task<T>& task() const { return *task_; }

  private:
    void abort() {
        if (task_) task_->abort();
    }

    // Empty once moved from.
    std::optional<Task<T>> task_;
};

}  // namespace runtime
