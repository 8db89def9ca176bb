// A scripted HTTPS account server for tests: the C++ handle of account_server.py.
//
// `AccountServer::start` runs the script as a child process with a throw-away directory for its
// test CA and certificate, and waits until it listens on a free port of 127.0.0.1 (or of the
// address in Options; `tls = false` serves plain HTTP). A client trusts it through
// `ca_file()` only (see velto_remote::account::TestTrust). `script` queues an answer for a
// method and path ("*" matches any); `requests` returns every request as it arrived, header
// lines and body bytes unchanged. Answers are JSON objects in the script's answer format (see
// the script's own description); `answer`, `json_answer` and `latin1` build the usual ones.
// Dropping the handle ends the child (closing its input, then SIGKILL by PID if it lingers) and
// removes the directory. Calls block the calling test thread; they are not for runtime tasks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto_test {

// One recorded request: header lines without their line ends, the body as bytes.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
};

class AccountServer {
  public:
    struct Options {
        std::string host = "127.0.0.1";
        bool tls = true;
    };

    // Starts the server; throws std::runtime_error when it cannot be started.
    static AccountServer start(Options options);
    static AccountServer start() { return start(Options{}); }

    AccountServer(AccountServer&& other) noexcept;
    AccountServer& operator=(AccountServer&&) = delete;
    AccountServer(const AccountServer&) = delete;
    AccountServer& operator=(const AccountServer&) = delete;
    ~AccountServer();

    // "https://127.0.0.1:PORT" (http for a plain server).
    const std::string& base() const { return base_; }
    // The PEM file of the test CA that signed the server's certificate.
    const std::string& ca_file() const { return ca_file_; }

    void script(std::string_view method, std::string_view path, const nlohmann::json& answer);
    std::vector<RecordedRequest> requests();
    // TCP connections accepted so far, TLS handshakes that failed included.
    std::size_t connections();
    // What the script's handlers keep, e.g. state()["assertion"]["issued"] (see the script).
    nlohmann::json state();
    // Connections the server is still serving (a silent answer holds one until the client hangs
    // up).
    std::size_t open_connections();

  private:
    AccountServer() = default;
    nlohmann::json command(const nlohmann::json& request);

    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
    std::filesystem::path dir_;
    std::string base_;
    std::string ca_file_;
};

// Bytes as the script's byte strings (each byte one character U+0000 to U+00FF), and back.
std::string latin1(std::string_view bytes);
std::string from_latin1(std::string_view text);

// An answer with a status, a body of raw bytes and header lines in order.
nlohmann::json answer(int status, std::string_view body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
// An answer with a status and a JSON body.
nlohmann::json json_answer(int status, const nlohmann::json& body);

// An answer, served for good, that lets the script's "assertion" handler issue relay assertions
// signed with the account-server key whose seed is `seed`; `params` adds the handler's
// parameters ("tokens", "ttl", "hold_ms", "same", ...).
nlohmann::json assertion_endpoint(std::span<const std::uint8_t, 32> seed,
                                  nlohmann::json params = nlohmann::json::object());

}  // namespace velto_test
