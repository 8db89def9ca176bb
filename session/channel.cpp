#include "session/channel.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cassert>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "proto/constants.hpp"
#include "proto/envelope.hpp"
#include "proto/frame.hpp"

namespace session::channel {

namespace {

constexpr std::uint64_t LAST_COUNTER = std::numeric_limits<std::uint64_t>::max();

const unsigned char* label_data() {
    return reinterpret_cast<const unsigned char*>(proto::constants::RECORD_LABEL.data());
}

struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL's ChaCha20-Poly1305, looked up once; null when OpenSSL does not offer it.
const EVP_CIPHER* openssl_aead() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    return cipher.get();
}

// Seals `plain` (at most the frame limit) in place under `key` and `record_nonce` and writes the
// tag to `tag`, with OpenSSL. False, with `plain` untouched, when OpenSSL cannot set up the
// cipher (it fails only to allocate); once set up, sealing cannot fail.
bool openssl_seal(std::span<std::uint8_t> plain, std::uint8_t* tag, const Nonce& record_nonce,
                  const Key& key) {
    const EVP_CIPHER* cipher = openssl_aead();
    if (cipher == nullptr) return false;
    // Freeing the context wipes the copy of the key it holds.
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    if (!ctx ||
        EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), record_nonce.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &written, label_data(),
                          static_cast<int>(proto::constants::RECORD_LABEL.size())) != 1) {
        return false;
    }
    if ((!plain.empty() && EVP_EncryptUpdate(ctx.get(), plain.data(), &written, plain.data(),
                                             static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), plain.data() + plain.size(), &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_BYTES), tag) !=
            1) {
        // A stream cipher set up with a valid key and nonce encrypts any length up to the frame
        // limit; a half-sealed record could be neither sent nor sealed again.
        std::abort();
    }
    return true;
}

// Seals a record's plaintext in place and writes its tag. OpenSSL's vectorised ChaCha20-Poly1305
// takes about 60 % of libsodium's time on a screen frame's record, a few per cent of what a host
// spends on a whole-screen frame; both write the same bytes (the IETF construction). libsodium
// seals when OpenSSL cannot set up.
void seal(std::span<std::uint8_t> plain, std::uint8_t* tag, const Nonce& record_nonce,
          const Key& key) {
    if (openssl_seal(plain, tag, record_nonce, key)) return;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        plain.data(), tag, nullptr, plain.data(), plain.size(), label_data(),
        proto::constants::RECORD_LABEL.size(), nullptr, record_nonce.data(), key.data());
}

}  // namespace

Nonce nonce(std::uint64_t counter) {
    Nonce out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    }
    return out;
}

namespace detail {

HalfState::HalfState(std::shared_ptr<Stream> connection_in, const Key& key_in)
    : connection(std::move(connection_in)), key(key_in) {
    sodium_ready();
    // Looked up with the halves rather than in the first send: OpenSSL sets itself up on the
    // thread that first asks, and keeps some of that for the thread's life.
    (void)openssl_aead();
    // Asio switches a socket to non-blocking mode inside the first operation
    // that starts on it, writing the socket's state; the first read and the
    // first write of the two halves would race on that. Switching it here,
    // while the halves are still being built, leaves later operations only
    // reading that state. A failure shows up again in the first operation.
    if (connection && !connection->native_non_blocking()) {
        boost::system::error_code ignored;
        connection->native_non_blocking(true, ignored);
    }
}

HalfState::HalfState(HalfState&& other) noexcept
    : connection(std::move(other.connection)),
      key(other.key),
      counter(std::exchange(other.counter, LAST_COUNTER)) {
    wipe(other.key.data(), other.key.size());
}

HalfState& HalfState::operator=(HalfState&& other) noexcept {
    if (this != &other) {
        connection = std::move(other.connection);
        key = other.key;
        counter = std::exchange(other.counter, LAST_COUNTER);
        wipe(other.key.data(), other.key.size());
    }
    return *this;
}

}  // namespace detail

boost::asio::awaitable<std::expected<void, SessionError>> Sender::send(
    const proto::messages::SessionMsg& message) {
    // Room for the tag, so sealing in place does not move the buffer.
    auto encoded = proto::encode(message, TAG_BYTES);
    if (!encoded) {
        co_return std::unexpected(SessionError(std::move(encoded.error())));
    }
    proto::Bytes record = std::move(*encoded);
    record.resize(record.size() + TAG_BYTES);
    co_return co_await send_envelope(record);
}

boost::asio::awaitable<std::expected<void, SessionError>> Sender::send_envelope(
    std::span<std::uint8_t> record) {
    assert(record.size() >= TAG_BYTES);
    const std::size_t plain_size = record.size() - TAG_BYTES;
    if (plain_size > proto::frame::MAX_FRAME) {
        co_return std::unexpected(
            SessionError(proto::ProtoError(proto::ProtoError::FrameTooLarge{plain_size})));
    }
    if (state_.counter == LAST_COUNTER) {
        co_return std::unexpected(SessionError::Exhausted{});
    }
    const auto record_nonce = nonce(state_.counter);
    ++state_.counter;
    seal(record.first(plain_size), record.data() + plain_size, record_nonce, state_.key);
    auto written = co_await proto::frame::write_frame(*state_.connection, record, &written_);
    if (!written) {
        co_return std::unexpected(SessionError(std::move(written.error())));
    }
    co_return std::expected<void, SessionError>{};
}

boost::asio::awaitable<std::expected<std::optional<proto::messages::SessionMsg>, SessionError>>
Receiver::recv(std::size_t max_length) {
    using Result = std::expected<std::optional<proto::messages::SessionMsg>, SessionError>;
    auto frame = co_await proto::frame::read_frame(*state_.connection, max_length);
    if (!frame) {
        co_return std::unexpected(SessionError(std::move(frame.error())));
    }
    if (!*frame) {
        co_return Result{std::nullopt};
    }
    proto::Bytes& body = **frame;
    if (body.size() < TAG_BYTES) {
        co_return std::unexpected(SessionError::Decrypt{});
    }
    const std::size_t plain_size = body.size() - TAG_BYTES;
    const auto record_nonce = nonce(state_.counter);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            body.data(), nullptr, body.data(), plain_size, body.data() + plain_size, label_data(),
            proto::constants::RECORD_LABEL.size(), record_nonce.data(), state_.key.data()) != 0) {
        co_return std::unexpected(SessionError::Decrypt{});
    }
    if (state_.counter == LAST_COUNTER) {
        co_return std::unexpected(SessionError::Exhausted{});
    }
    ++state_.counter;
    body.resize(plain_size);
    auto message = proto::decode<proto::messages::SessionMsg>(body);
    if (!message) {
        co_return std::unexpected(SessionError(std::move(message.error())));
    }
    co_return Result{std::move(*message)};
}

}  // namespace session::channel
