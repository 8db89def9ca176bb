/*
 * Derives `out.size()` bytes of key material with OpenSSL's HKDF: it fetches the algorithm,
 * creates a context, describes the inputs in a parameter list and runs the derivation once. Smart
 * pointers free both OpenSSL objects on every return path.
 */
#include "session/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace session {

namespace {

struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// OpenSSL's parameter API takes non-const pointers; it does not write to them.
void* octets(std::span<const std::uint8_t> bytes) {
    return const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        return false;
    }
    const std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) {
        return false;
    }
    char digest[] = "SHA256";
    // Room for digest, key, optional salt, info and the end marker; without a salt four entries
    // are used.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    // Length 0 makes OpenSSL measure the string itself.
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size());
    // Without a salt HKDF uses 32 zero bytes, which is what an empty salt means.
    if (!salt.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
    }
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    // The entries point at the caller's buffers, which must stay valid until this call returns. No
    // mode is set, so OpenSSL runs its default, extract then expand.
    return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace session
