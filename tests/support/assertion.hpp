// Account assertions as the account server would issue them, for tests.
//
// `payload_json` writes a payload with every claim set to a valid default that a test overrides
// field by field; `sign_assertion` turns any payload text into a token signed by a given
// account-server key. Both are plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/device_key.hpp"

namespace velto_test {

// A payload's claims; text members are written as given, so tests can break them.
struct PayloadFields {
    std::string v = "1";
    std::string aud;  // empty: the protocol's audience
    std::string sub = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::string name = "Ayşe";
    std::string dk;  // empty: the key text of an all-zero key
    std::string iat = "1700000000";
    std::string exp = "1700003600";
    std::string extra;  // raw text placed after the last member, e.g. ,"x":[1]
};

// The payload's JSON text. Values of v, iat and exp are written raw (numbers unless quoted).
std::string payload_json(const PayloadFields& fields);

// "<payload>.<signature>": the payload's base64url text and the account-server key's signature
// of the payload bytes, which is what the test relay checks.
std::string sign_assertion(const relay::DeviceKey& account_server, std::string_view payload);

}  // namespace velto_test
