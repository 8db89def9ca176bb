#pragma once

// Helpers for driving coroutines from a test's main thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tests/support/run_blocking.hpp"

namespace runtime_test {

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
