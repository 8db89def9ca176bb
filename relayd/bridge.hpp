// The byte pipe between a joined viewer and host: everything one side sends reaches the other
// untouched, in order, and a half-close (the end of one side's sending) is passed on as the same
// half-close, while the other direction goes on. A failure in either direction (reset, write
// error) closes both connections.
//
// Bytes move through a kernel pipe with splice(2), so they are never copied into the process;
// each direction holds at most one pipe's worth (kPipeBytes) in flight. Where no pipe can be made
// (no descriptors left), a direction copies through a buffer of the same size instead. With an
// added latency (test relays only) each direction goes through a delay line instead.
//
// A Throttle may hold the session to a byte rate of its own (each direction) and to its two
// networks' rates (admission.hpp): a direction that got ahead pauses before it reads more, which
// slows the sender through TCP's own flow control.
//
// bridge() runs on the strand that owns both sockets and returns once both directions have
// ended; the caller then closes both.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "relayd/admission.hpp"

namespace relayd {

inline constexpr std::size_t kPipeBytes = 256 * 1024;

struct Throttle {
    // Charged for the networks' rates; none: only the session's own rate applies.
    std::shared_ptr<Admission> admission;
    Network viewer;
    Network host;
    // Bytes a second in each direction; 0: no limit of its own.
    double session_bytes_per_second = 0;

    bool active() const;
};

boost::asio::awaitable<void> bridge(boost::asio::ip::tcp::socket& viewer,
                                    boost::asio::ip::tcp::socket& host,
                                    std::chrono::milliseconds latency,
                                    std::atomic<std::uint64_t>& forwarded,
                                    const Throttle& throttle = {});

// Turns on TCP keep-alive probes, so that a bridged session whose peer vanished without a word
// (power loss, a dropped route) ends after some minutes although it has no idle limit.
void keep_alive(boost::asio::ip::tcp::socket& socket);

}  // namespace relayd
