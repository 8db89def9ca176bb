// Ways to make the relay misbehave on purpose, for the client's tests: a fault set is taken when
// a connection is accepted and applies to that connection only. The relay program never sets
// any; the in-process test relay does.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "proto/messages.hpp"

namespace relayd {

struct Faults {
    // Answer the first request of every connection with this refusal.
    std::optional<proto::messages::RelayErrorCode> refuse;
    // Refuse account-aware registrations as an unknown request, as relays before accounts do.
    bool old_relay = false;
    // Read requests and never answer.
    bool silent = false;
    // Close the connection right after the first request.
    bool hang_up = false;
    // Answer the first request with a frame cut off inside its body, then close.
    bool close_mid_frame = false;
    // Sent in place of the first answer (the Challenge, or Connected for Connect and Join).
    std::optional<proto::messages::RelayResponse> first_answer;
    // Sent in place of the answer that follows a valid proof (Registered, RegisteredV2, Devices).
    std::optional<proto::messages::RelayResponse> final_answer;
    // Answered to every device listing in place of the account's own devices.
    std::optional<std::vector<proto::messages::AccountDevice>> devices;
    // Delay of forwarded data, in each direction (a 50 ms round trip is 25 ms here).
    std::chrono::milliseconds latency{0};
};

}  // namespace relayd
