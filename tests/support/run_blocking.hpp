#pragma once

// Drives one coroutine from a test's own thread: the body runs as a task of the process-wide
// runtime on a strand of its own, and the caller blocks until it has finished. Header-only; each
// call owns nothing past its return.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace velto_test {

namespace detail {
// Hands the body's result or exception to the waiting caller. A promise rather than use_future,
// which would need a default-constructible T.
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> body, std::promise<T> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            out.set_value();
        } else {
            out.set_value(co_await std::move(body));
        }
    } catch (...) {
        out.set_exception(std::current_exception());
    }
}
}  // namespace detail

// Runs `body` as a task on the runtime and returns its result; rethrows its exception, so a
// failing body fails the test instead of leaving it waiting.
template <class T>
T run_blocking(boost::asio::awaitable<T> body) {
    std::promise<T> done;
    auto result = done.get_future();
    runtime::spawn(detail::deliver(std::move(body), std::move(done)));
    return result.get();
}

}  // namespace velto_test
