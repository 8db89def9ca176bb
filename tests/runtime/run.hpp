#pragma once

// Helpers for driving coroutines from a test's main thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace runtime_test {

// Runs `body` as a task on the runtime and blocks until it has finished; rethrows its exception.
template <class T>
T run(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime::executor()), std::move(body),
                                 boost::asio::use_future)
        .get();
}

// Starts `body` on the caller's own strand: it runs up to its first wait before the caller
// resumes from its next yield(), which makes the order of waiters deterministic.
inline boost::asio::awaitable<void> start_here(boost::asio::awaitable<void> body) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, std::move(body), boost::asio::detached);
}

// Lets every handler queued on the caller's strand run first.
inline boost::asio::awaitable<void> yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
}

}  // namespace runtime_test
