#include "session/record_cipher.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cassert>
#include <climits>
#include <cstdlib>
#include <memory>

#include "proto/constants.hpp"

namespace session::record_cipher {

namespace {

const unsigned char* label_data() {
    return reinterpret_cast<const unsigned char*>(proto::constants::RECORD_LABEL.data());
}
int label_size() {
    return static_cast<int>(proto::constants::RECORD_LABEL.size());
}

// OpenSSL's cipher, looked up once; null when the library's providers do not offer it.
const EVP_CIPHER* openssl_cipher() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

struct FreeContext {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, FreeContext>;

// A context keyed for one record, or null when OpenSSL cannot give one (no cipher, no memory).
// Freeing the context wipes its key schedule.
Context keyed(KeyView key, NonceView nonce, bool encrypt) {
    const EVP_CIPHER* cipher = openssl_cipher();
    if (cipher == nullptr) return nullptr;
    Context context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), nonce.data(),
                                      encrypt ? 1 : 0) != 1) {
        return nullptr;
    }
    int ignored = 0;
    if (EVP_CipherUpdate(context.get(), nullptr, &ignored, label_data(), label_size()) != 1) {
        return nullptr;
    }
    return context;
}

}  // namespace

void seal(KeyView key, NonceView nonce, std::span<std::uint8_t> text,
          std::span<std::uint8_t, TAG_BYTES> tag) {
    // Records are at most a frame long, far below what one call takes.
    assert(text.size() <= INT_MAX);
    if (const Context context = keyed(key, nonce, true)) {
        int written = 0;
        int last = 0;
        // A keyed context does not fail on memory it is given; half-sealed text can be neither
        // sent nor sealed again.
        if (EVP_CipherUpdate(context.get(), text.data(), &written, text.data(),
                             static_cast<int>(text.size())) != 1 ||
            EVP_CipherFinal_ex(context.get(), text.data() + written, &last) != 1 ||
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, TAG_BYTES, tag.data()) != 1) {
            std::abort();
        }
        return;
    }
    sodium_ready();
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        text.data(), tag.data(), nullptr, text.data(), text.size(), label_data(), label_size(),
        nullptr, nonce.data(), key.data());
}

bool open(KeyView key, NonceView nonce, std::span<std::uint8_t> text,
          std::span<const std::uint8_t, TAG_BYTES> tag) {
    assert(text.size() <= INT_MAX);
    if (const Context context = keyed(key, nonce, false)) {
        int written = 0;
        int last = 0;
        // OpenSSL decrypts first and checks the tag in its last step: a record that fails it is
        // left decrypted, for nobody to read.
        auto* expected = const_cast<std::uint8_t*>(tag.data());
        return EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, TAG_BYTES, expected) ==
                   1 &&
               EVP_CipherUpdate(context.get(), text.data(), &written, text.data(),
                                static_cast<int>(text.size())) == 1 &&
               EVP_CipherFinal_ex(context.get(), text.data() + written, &last) == 1;
    }
    sodium_ready();
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
               text.data(), nullptr, text.data(), text.size(), tag.data(), label_data(),
               label_size(), nonce.data(), key.data()) == 0;
}

}  // namespace session::record_cipher
