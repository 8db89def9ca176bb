// The account-server client: one `Api` per command (or per refresh of the relay assertion),
// built from the base address the page sends or the stored session holds, dropped when done.
//
// `Api::create` checks and normalises the base address (browser URL rules, https only except for
// a loopback host) and prepares the HTTPS client with its fixed settings: https-only unless the
// base is a plain-http loopback address, no redirects, 10 s to connect, 20 s for the whole
// exchange, User-Agent "velto-remote/0.1.0", the system's root certificates. `Api::call` sends
// one request with the application's headers, reads at most 16384 bytes of answer and maps every
// failure to an AccountError; the endpoint operations build on it.
//
// Calls are coroutines on the task runtime. Each request runs as one libcurl transfer on the
// runtime's blocking pool, so no task thread ever waits on the network; the pool thread is held
// for at most the 20 s limit, and less when the awaiting task is cancelled: the transfer notices
// within a progress tick and stops. Several calls may be in flight at once, on one Api or many.
// Tokens, passwords and assertions never reach a log or an error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/error.hpp"
#include "app/account/requests.hpp"
#include "runtime/runtime.hpp"

namespace velto_remote::account {

// The HTTP methods the account server is spoken to with.
enum class Method {
    // Reads the session status.
    Get,
    // Creates a session, an account or an assertion.
    Post,
    // Ends the session on the server.
    Delete,
};

// Selects the TLS layer's cryptographic back end for the process, once; later and concurrent
// callers wait for that one installation. A back end chosen earlier in the process stays.
void install_crypto();

// Test-only trust: the client trusts the CA certificates of this PEM file and nothing else.
// The program never builds one; only tests hand it to Api::create_for_tests.
struct TestTrust {
    std::string ca_file;
};

class Api {
  public:
    // The fixed texts Api::create fails with; the invalid-address text is followed by the
    // default base address.
    static constexpr std::string_view INVALID_ADDRESS = "Hesap sunucusu adresi geçersiz. Örnek: ";
    static constexpr std::string_view NOT_HTTPS = "Hesap sunucusu adresi https:// ile başlamalı.";
    static constexpr std::string_view NO_CLIENT = "Bağlantı hazırlanamadı.";

    // Checks the base address as typed (blank: the built-in server) and prepares the client.
    // Sends nothing.
    static std::expected<Api, std::string> create(std::string_view base);
    static std::expected<Api, std::string> create_for_tests(std::string_view base, TestTrust trust);

    Api(Api&&) noexcept;
    Api& operator=(Api&&) noexcept;
    ~Api();

    // The server's origin: scheme "://" host, and ":" port when it is not the default.
    const std::string& base() const { return base_; }

    // Sends one request to base() + path. The value of a 2xx answer, none for 204.
    runtime::awaitable<std::expected<std::optional<nlohmann::json>, AccountError>> call(
        Method method, std::string path, std::optional<std::string> token,
        std::optional<nlohmann::json> body) const;

    // POST /api/app/sessions; the account and its new session token.
    runtime::awaitable<std::expected<Issued, AccountError>> sign_in(std::string username,
                                                                    std::string password,
                                                                    std::string device_name) const;
    // POST /api/app/accounts, sent a second time with the same body when the first attempt
    // fails in transport (the request identifier lets the server recognise the repeat).
    runtime::awaitable<std::expected<Issued, AccountError>> sign_up(std::string username,
                                                                    std::string password,
                                                                    std::string request_id) const;
    // GET /api/app/session: the account the token belongs to.
    runtime::awaitable<std::expected<PublicAccount, AccountError>> session(std::string token) const;
    // POST /api/app/remote-assertion: an assertion for this device's public key.
    runtime::awaitable<std::expected<Assertion, AccountError>> remote_assertion(
        std::string token, std::array<std::uint8_t, 32> device_key) const;
    // DELETE /api/app/session; any success is success.
    runtime::awaitable<std::expected<void, AccountError>> sign_out(std::string token) const;

    class Client;

  private:
    Api(std::shared_ptr<const Client> client, std::string base);

    static std::expected<Api, std::string> build(std::string_view base,
                                                 std::optional<TestTrust> trust);

    std::shared_ptr<const Client> client_;
    std::string base_;
};

}  // namespace velto_remote::account
