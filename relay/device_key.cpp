/*
 * Makes, copies, wipes and uses an Ed25519 key through libsodium. Each key starts in from_seed,
 * which expands the seed into the secret array that sign and public_key later read.
 */
#include "relay/device_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace relay {
namespace {

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; a failure means no usable random source.
    if (sodium_init() < 0) {
        std::abort();
    }
}

}  // namespace

DeviceKey DeviceKey::generate() {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    auto key = from_seed(seed);
    // The seed alone can rebuild the key, so the stack copy is wiped.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

DeviceKey DeviceKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    DeviceKey key;
    // libsodium needs somewhere to write the public key; it is dropped because secret_ holds it
    // too.
    PublicKey public_key{};
    crypto_sign_seed_keypair(public_key.data(), key.secret_.data(), seed.data());
    return key;
}

// With copying declared there is no implicit move: a moved-from key keeps its secret until its own
// destructor wipes it.
DeviceKey::DeviceKey(const DeviceKey& other) : secret_(other.secret_) {}

DeviceKey& DeviceKey::operator=(const DeviceKey& other) {
    secret_ = other.secret_;
    return *this;
}

DeviceKey::~DeviceKey() {
    sodium_memzero(secret_.data(), secret_.size());
}

DeviceKey::PublicKey DeviceKey::public_key() const {
    PublicKey key{};
    std::copy(secret_.begin() + 32, secret_.end(), key.begin());
    return key;
}

DeviceKey::Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
    Signature signature{};
    // The null skips the length output; a signature is always 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, 64> signature) {
    // Verifying needs no DeviceKey, so nothing earlier may have initialised libsodium.
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

}  // namespace relay
