#include "runtime/runtime.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/time.hpp"

namespace runtime {
namespace {

unsigned task_threads() {
    return std::max(2U, std::thread::hardware_concurrency());
}

// Capture of a large screen, a monitor query and a name resolution can all be under way at once.
unsigned blocking_threads() {
    return std::max(4U, std::thread::hardware_concurrency());
}

class Runtime {
  public:
    Runtime() : work_(boost::asio::make_work_guard(context_)), blocking_(blocking_threads()) {
        // Tasks read the clock until their threads are joined: make sure its state is created
        // first, and so destroyed after this.
        (void)now();
        const auto count = task_threads();
        threads_.reserve(count);
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
    }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Tasks waiting on the context (timers, sockets, queued wake-ups) are destroyed with it, after
    // every thread has stopped; their destructors may still wake others, whose wake-ups the
    // stopped strands then drop with the waiting task.
    ~Runtime() {
        work_.reset();
        context_.stop();
        for (auto& thread : threads_) thread.join();
        blocking_.stop();
        blocking_.join();
    }

    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

Runtime& instance() {
    static Runtime runtime;
    return runtime;
}

}  // namespace

boost::asio::any_io_executor executor() {
    return instance().executor();
}

boost::asio::thread_pool::executor_type blocking_executor() {
    return instance().blocking_executor();
}

void spawn(awaitable<void> task) {
    boost::asio::co_spawn(boost::asio::make_strand(executor()), std::move(task),
                          [](const std::exception_ptr& error) {
                              if (error) detail::report_task_failure(error);
                          });
}

namespace detail {

namespace {
// The text of a task's failure, or nothing for a cancellation.
std::optional<std::string> failure_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) return std::nullopt;
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}
}  // namespace

void report_task_failure(const std::exception_ptr& error) noexcept {
    try {
        if (const auto text = failure_text(error)) fmt::print(stderr, "task failed: {}\n", *text);
    } catch (...) {
        // Nothing is left to tell the failure with.
    }
}

}  // namespace detail
}  // namespace runtime
