/*
 * Splices claims into JSON text unescaped, signs that exact text, and joins the two base64url
 * parts with a dot.
 */
#include "tests/support/assertion.hpp"

#include <fmt/format.h>

#include <span>

#include "proto/constants.hpp"
#include "relay/account.hpp"

namespace velto_test {

std::string payload_json(const PayloadFields& f) {
    const std::array<std::uint8_t, 32> zero{};
    const std::string aud =
        f.aud.empty() ? std::string(proto::constants::ASSERTION_AUDIENCE) : f.aud;
    const std::string dk = f.dk.empty() ? relay::account::encode_key(zero) : f.dk;
    // Text claims get quotes but no escaping: a quote inside `name` ends the string early and
    // makes the payload malformed, which lets a test break one claim.
    return fmt::format(
        R"({{"v":{},"aud":"{}","sub":"{}","name":"{}","dk":"{}","iat":{},"exp":{}{}}})", f.v, aud,
        f.sub, f.name, dk, f.iat, f.exp, f.extra);
}

std::string sign_assertion(const relay::DeviceKey& account_server, std::string_view payload) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    const auto signature = account_server.sign(bytes);
    return relay::account::base64url_encode(bytes) + "." +
           relay::account::base64url_encode(signature);
}

}  // namespace velto_test
