#pragma once

// select(): wait for the first of several sources and take one value from it.
//
// Each round starts at a source chosen uniformly at random and tries the sources in cyclic order
// from there; the first that has a value wins, so no ready source can starve the others. When
// none is ready, select() arms every source with one Waker, waits, disarms them and tries again.
// Sources are never asked to give up a value they cannot keep: trying a source either takes a
// value or leaves it untouched, so a source that did not win keeps its item, and a cancelled
// select() takes nothing.
//
// A source is any type with
//   using value_type = ...;                      what it yields
//   std::optional<value_type> try_take();        take a value if one is ready now
//   void arm(const WakerPtr&);                   fire the waker once it may be ready (at once if
//                                                it is); may fire early, never late
//   void disarm(const WakerPtr&);                forget the waker
// Provided: Receiver<T> (an item, or nullopt once closed), OneshotReceiver<T> (the value, or
// nullopt), WatchReceiver<T> (true for a change it marks seen, false once the sender is gone),
// Notify (a stored wake-up), Ticker (a tick), Deadline (the instant has come), Task<T> (the
// task's result, nullopt when aborted); when(enabled, source) leaves a source out of the wait;
// AnyOf(sources...) is one source made of several (tried in random cyclic order).
// Sources given as lvalues are used in place (a watch receiver's seen version, a ticker's next
// tick) and must outlive the wait; temporaries are moved into it.
//
// The result is a std::variant with one alternative per source, in argument order; index() is
// the winner. A session loop reads top to bottom like this:
//
//   for (;;) {
//       auto event = co_await runtime::select(
//           stop,                                      // 0: a custom source, see AnyOf
//           reader_rx,                                 // 1: Receiver<Result>
//           answers_rx,                                // 2: Receiver<Answer>
//           runtime::when(!capture && in_flight < 2, ticker),     // 3: Ticker
//           runtime::when(capture.has_value(), capture_task));    // 4: Task<Captured>
//       switch (event.index()) {
//           case 0: ...                                // stop: say goodbye, return
//           case 1: if (auto item = std::get<1>(std::move(event))) ... else ...  // closed
//           ...
//       }
//   }
//
// Waiting on a source with nothing to take (an empty when(), or nothing enabled at all) simply
// never wins; a select with nothing that can become ready waits until it is cancelled.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/waker.hpp"

namespace runtime {

template <class S>
concept Source = requires(S& source, const WakerPtr& waker) {
    typename S::value_type;
    { source.try_take() } -> std::same_as<std::optional<typename S::value_type>>;
    source.arm(waker);
    source.disarm(waker);
};

// A source, or a reference to one.
template <class S>
concept SourceArgument = Source<std::remove_cvref_t<S>>;

// g++ 12 takes the optional variant of a finished try for uninitialised once inlined into the
// waiting coroutine, a false alarm that would break every -Werror build that uses select().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace detail {
// A uniformly chosen start index in [0, count).
std::size_t random_start(std::size_t count);

template <class Result, class Tuple, std::size_t... I>
std::optional<Result> try_sources(Tuple& sources, std::index_sequence<I...>) {
    constexpr std::size_t count = sizeof...(I);
    std::optional<Result> result;
    const std::size_t start = random_start(count);
    for (std::size_t k = 0; k < count && !result; ++k) {
        const std::size_t index = (start + k) % count;
        (void)((index == I &&
                [&] {
                    if (auto value = std::get<I>(sources).try_take()) {
                        result.emplace(std::in_place_index<I>, std::move(*value));
                    }
                    return true;
                }()) ||
               ...);
    }
    return result;
}

template <class Tuple, std::size_t... I>
void arm_sources(Tuple& sources, const WakerPtr& waker, std::index_sequence<I...>) {
    (std::get<I>(sources).arm(waker), ...);
}

template <class Tuple, std::size_t... I>
void disarm_sources(Tuple& sources, const WakerPtr& waker, std::index_sequence<I...>) {
    (std::get<I>(sources).disarm(waker), ...);
}

template <class Result, class Tuple>
boost::asio::awaitable<Result> select_in(Tuple sources) {
    constexpr auto indices = std::make_index_sequence<std::tuple_size_v<Tuple>>();
    for (;;) {
        if (auto result = try_sources<Result>(sources, indices)) co_return std::move(*result);
        const auto waker = Waker::create();
        arm_sources(sources, waker, indices);
        try {
            co_await wait_for(waker);
        } catch (...) {
            disarm_sources(sources, waker, indices);
            throw;
        }
        disarm_sources(sources, waker, indices);
    }
}
}  // namespace detail

#pragma GCC diagnostic pop

// Not a coroutine itself: temporaries among the sources are moved into the waiting coroutine
// here, so the returned awaitable may be kept and awaited later.
template <SourceArgument... S>
boost::asio::awaitable<std::variant<typename std::remove_cvref_t<S>::value_type...>> select(
    S&&... sources) {
    using Result = std::variant<typename std::remove_cvref_t<S>::value_type...>;
    return detail::select_in<Result>(std::tuple<S...>(std::forward<S>(sources)...));
}

// A source that takes part in the wait only while `enabled`.
template <class S>
class When {
  public:
    using value_type = typename std::remove_cvref_t<S>::value_type;

    When(bool enabled, S source) : enabled_(enabled), source_(std::forward<S>(source)) {}

    std::optional<value_type> try_take() {
        if (!enabled_) return std::nullopt;
        return source_.try_take();
    }
    void arm(const WakerPtr& waker) {
        if (enabled_) source_.arm(waker);
    }
    void disarm(const WakerPtr& waker) {
        if (enabled_) source_.disarm(waker);
    }

  private:
    bool enabled_;
    S source_;
};

template <SourceArgument S>
When<S> when(bool enabled, S&& source) {
    return When<S>(enabled, std::forward<S>(source));
}

// Several sources as one: ready when any is, tried in random cyclic order each time; yields a
// variant like select(). For instance a "stop" source made of a Notify and a custom source over
// a stop watch.
template <class... S>
class AnyOf {
  public:
    using value_type = std::variant<typename std::remove_cvref_t<S>::value_type...>;

    explicit AnyOf(S&&... sources) : sources_(std::forward<S>(sources)...) {}

    std::optional<value_type> try_take() {
        return detail::try_sources<value_type>(sources_, indices());
    }
    void arm(const WakerPtr& waker) { detail::arm_sources(sources_, waker, indices()); }
    void disarm(const WakerPtr& waker) { detail::disarm_sources(sources_, waker, indices()); }

  private:
    static constexpr auto indices() { return std::index_sequence_for<S...>(); }

    std::tuple<S...> sources_;
};

template <class... S>
AnyOf(S&&...) -> AnyOf<S...>;

}  // namespace runtime
