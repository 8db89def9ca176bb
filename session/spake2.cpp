#include "session/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "session/hkdf.hpp"

namespace session::spake2 {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reduces a big-endian number modulo the group order L.
SecretBytes<ELEMENT_BYTES> scalar_from_big_endian(std::span<const std::uint8_t> big_endian) {
    SecretBytes<crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
    std::reverse_copy(big_endian.begin(), big_endian.end(), wide.begin());
    SecretBytes<ELEMENT_BYTES> scalar{};
    crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
    return scalar;
}

// The password's scalar w: HKDF-SHA256 to 48 bytes, big-endian, modulo L.
SecretBytes<ELEMENT_BYTES> password_scalar(std::span<const std::uint8_t> password) {
    SecretBytes<48> okm{};
    if (!hkdf_sha256({}, password, bytes_of("SPAKE2 pw"), okm)) {
        std::abort();
    }
    return scalar_from_big_endian(okm);
}

// A 256-bit little-endian number in four 64-bit limbs.
using Limbs = std::array<std::uint64_t, 4>;

// Reduces a big-endian number of at most 48 bytes modulo p = 2^255 - 19.
Limbs mod_p(std::span<const std::uint8_t> big_endian) {
    // Six limbs hold 384 bits; fold everything above bit 255 down with
    // 2^255 = 19 (mod p) until the value fits in 256 bits, then subtract p
    // while it is not below p.
    std::array<std::uint64_t, 6> v{};
    for (std::size_t i = 0; i < big_endian.size(); ++i) {
        const std::size_t bit = 8 * (big_endian.size() - 1 - i);
        v[bit / 64] |= std::uint64_t{big_endian[i]} << (bit % 64);
    }
    for (;;) {
        // high = v >> 255, v = v mod 2^255
        std::array<std::uint64_t, 6> high{};
        for (std::size_t i = 0; i < 6; ++i) {
            const std::size_t src = i + 3;
            std::uint64_t part = 0;
            if (src < 6) {
                part = v[src] >> 63;
            }
            if (src + 1 < 6) {
                part |= v[src + 1] << 1;
            }
            high[i] = part;
        }
        if (std::all_of(high.begin(), high.end(), [](std::uint64_t x) { return x == 0; })) {
            break;
        }
        v[3] &= 0x7FFF'FFFF'FFFF'FFFFULL;
        v[4] = v[5] = 0;
        unsigned __int128 carry = 0;
        for (std::size_t i = 0; i < 6; ++i) {
            const unsigned __int128 sum = static_cast<unsigned __int128>(v[i]) +
                                          static_cast<unsigned __int128>(high[i]) * 19 + carry;
            v[i] = static_cast<std::uint64_t>(sum);
            carry = sum >> 64;
        }
    }
    const Limbs p = {0xFFFF'FFFF'FFFF'FFEDULL, ~0ULL, ~0ULL, 0x7FFF'FFFF'FFFF'FFFFULL};
    Limbs out = {v[0], v[1], v[2], v[3]};
    auto at_least_p = [&] {
        for (int i = 3; i >= 0; --i) {
            if (out[i] != p[i]) {
                return out[i] > p[i];
            }
        }
        return true;
    };
    while (at_least_p()) {
        unsigned __int128 borrow = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const unsigned __int128 diff = static_cast<unsigned __int128>(out[i]) - p[i] - borrow;
            out[i] = static_cast<std::uint64_t>(diff);
            borrow = (diff >> 64) & 1;
        }
    }
    return out;
}

}  // namespace

Element derive_symmetric_element() {
    std::array<std::uint8_t, 48> okm{};
    if (!hkdf_sha256({}, bytes_of("symmetric"), bytes_of("SPAKE2 arbitrary element"), okm)) {
        std::abort();
    }
    Limbs y = mod_p(okm);
    Element identity{};
    identity[0] = 1;
    for (;;) {
        // y < p < 2^255, so its top bit, the sign of x, is 0: even x.
        Element candidate{};
        for (std::size_t i = 0; i < ELEMENT_BYTES; ++i) {
            candidate[i] = static_cast<std::uint8_t>(y[i / 8] >> (8 * (i % 8)));
        }
        Element p2{}, p4{}, p8{};
        // Point addition refuses points off the curve but, unlike scalar
        // multiplication, accepts those outside the prime-order subgroup.
        if (crypto_core_ed25519_add(p2.data(), candidate.data(), candidate.data()) == 0 &&
            crypto_core_ed25519_add(p4.data(), p2.data(), p2.data()) == 0 &&
            crypto_core_ed25519_add(p8.data(), p4.data(), p4.data()) == 0 && p8 != identity) {
            return p8;
        }
        // y + 1; the seed lands far below p, so this never wraps.
        for (auto& limb : y) {
            if (++limb != 0) {
                break;
            }
        }
    }
}

Symmetric Symmetric::start(std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t> identity) {
    sodium_ready();
    Symmetric state;
    crypto_hash_sha256(state.password_hash_.data(), password.data(), password.size());
    crypto_hash_sha256(state.identity_hash_.data(), identity.data(), identity.size());
    const auto w = password_scalar(password);
    SecretBytes<ELEMENT_BYTES> x_base{};
    // The multiplications fail only for a zero scalar (chance 2^-252 for w; x
    // is drawn non-zero), so failure means a broken library.
    crypto_core_ed25519_scalar_random(state.x_.data());
    if (crypto_scalarmult_ed25519_base_noclamp(x_base.data(), state.x_.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(state.w_blind_.data(), w.data(),
                                          SYMMETRIC_ELEMENT.data()) != 0) {
        std::abort();
    }
    state.message_[0] = SYMMETRIC_MARKER;
    if (crypto_core_ed25519_add(state.message_.data() + 1, x_base.data(), state.w_blind_.data()) !=
        0) {
        std::abort();
    }
    return state;
}

std::optional<SharedKey> Symmetric::finish(std::span<const std::uint8_t> peer) const {
    if (peer.size() != MESSAGE_BYTES || peer[0] != SYMMETRIC_MARKER) {
        return std::nullopt;
    }
    const auto peer_element = peer.subspan(1);
    const auto own_element = std::span<const std::uint8_t>(message_).subspan(1);
    if (crypto_core_ed25519_is_valid_point(peer_element.data()) != 1 ||
        std::equal(peer_element.begin(), peer_element.end(), own_element.begin())) {
        return std::nullopt;
    }
    SecretBytes<ELEMENT_BYTES> unblinded{};
    SecretBytes<ELEMENT_BYTES> k{};
    if (crypto_core_ed25519_sub(unblinded.data(), peer_element.data(), w_blind_.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), unblinded.data()) != 0) {
        return std::nullopt;
    }
    // Transcript: both elements in byte order, so both sides hash alike.
    const bool own_first = std::lexicographical_compare(own_element.begin(), own_element.end(),
                                                        peer_element.begin(), peer_element.end());
    const auto first = own_first ? own_element : peer_element;
    const auto second = own_first ? peer_element : own_element;
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    crypto_hash_sha256_update(&hash, password_hash_.data(), password_hash_.size());
    crypto_hash_sha256_update(&hash, identity_hash_.data(), identity_hash_.size());
    crypto_hash_sha256_update(&hash, first.data(), first.size());
    crypto_hash_sha256_update(&hash, second.data(), second.size());
    crypto_hash_sha256_update(&hash, k.data(), k.size());
    SharedKey key{};
    crypto_hash_sha256_final(&hash, key.data());
    wipe(&hash, sizeof hash);
    return key;
}

}  // namespace session::spake2
