/*
 * Builds the fixed-size messages to be signed by placing an operation's context text in front of
 * the 32 challenge bytes.
 */
#include "relay/challenge.hpp"

#include <algorithm>
#include <string_view>

#include "proto/constants.hpp"

namespace relay {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> signed_message(std::string_view context,
                                           std::span<const std::uint8_t, 32> challenge) {
    static_assert(N > 32);
    std::array<std::uint8_t, N> message{};
    std::copy(context.begin(), context.end(), message.begin());
    std::copy(challenge.begin(), challenge.end(), message.begin() + (N - 32));
    return message;
}

}  // namespace

std::array<std::uint8_t, 56> register_message(std::span<const std::uint8_t, 32> challenge) {
    // 24 context bytes and 32 challenge bytes fill the 56 exactly. A shorter context would leave
    // zero bytes between them, a longer one would be partly overwritten by the challenge.
    static_assert(proto::constants::REGISTER_CONTEXT.size() == 24);
    return signed_message<56>(proto::constants::REGISTER_CONTEXT, challenge);
}

std::array<std::uint8_t, 60> list_message(std::span<const std::uint8_t, 32> challenge) {
    static_assert(proto::constants::LIST_DEVICES_CONTEXT.size() == 28);
    return signed_message<60>(proto::constants::LIST_DEVICES_CONTEXT, challenge);
}

}  // namespace relay
