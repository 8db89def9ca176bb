/*
 * Runs a Python server script as a child process and talks to it over two pipes, one JSON line out
 * and one JSON line back per command. Starting creates a temporary directory, spawns the child and
 * blocks until its first line gives the base address and CA file. Later calls go through one
 * request function, so they must not overlap: replies are matched to requests by order alone.
 * Arbitrary bytes cross the JSON as Latin-1 characters encoded in UTF-8. Destroying the owner
 * stops the child, then deletes the directory.
 */
#include "tests/support/account_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velto_test {
namespace {

std::filesystem::path make_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in this string, so
    // the returned pattern is the real path.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velto-account-server-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string read_line(std::FILE* from) {
    std::string line;
    int c = 0;
    while ((c = std::fgetc(from)) != EOF && c != '\n') line += static_cast<char>(c);
    // A last line without a newline is still returned; only end of input with nothing read throws.
    if (c == EOF && line.empty()) throw std::runtime_error("account server double ended");
    return line;
}

}  // namespace

// Makes any byte string valid UTF-8, which the JSON library's dump() requires, by mapping each
// byte to the code point of the same value. For example 0xE9 becomes 0xC3 0xA9.
std::string latin1(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Inverse of latin1() for code points up to U+00FF: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. A lead
// byte at the very end of the text is copied unchanged.
std::string from_latin1(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80 || i + 1 >= text.size()) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(((b & 0x03) << 6) |
                                     (static_cast<unsigned char>(text[++i]) & 0x3F));
        }
    }
    return out;
}

nlohmann::json answer(int status, std::string_view body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
    // Starting from an explicit array keeps an empty header list as [] rather than null; the pairs
    // keep their order and repeated names.
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& [name, value] : headers) lines.push_back({latin1(name), latin1(value)});
    return {{"status", status}, {"body", latin1(body)}, {"headers", lines}};
}

nlohmann::json json_answer(int status, const nlohmann::json& body) {
    return {{"status", status}, {"json", body}};
}

AccountServer AccountServer::start(Options options) {
    AccountServer server;
    server.dir_ = make_temp_dir();
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of its
    // own input's write end, closing to_ would never give it end of file. The dup2 actions below
    // clear the flag on the child's stdin and stdout.
    if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{
        "/usr/bin/python3", VELTO_ACCOUNT_SERVER_SCRIPT, "--dir", server.dir_.string(), "--host",
        options.host};
    if (!options.tls) args.emplace_back("--plain");
    // These pointers refer into args, so args must be complete before this loop and outlive the
    // spawn call.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&server.pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so read_line() sees end of file if the child dies instead
    // of blocking.
    close(in[0]);
    close(out[1]);
    server.to_ = fdopen(in[1], "w");
    server.from_ = fdopen(out[0], "r");
    if (rc != 0) {
        // Keeps the destructor from waiting on a process that was never started; it still closes
        // both streams and removes the directory.
        server.pid_ = -1;
        throw std::runtime_error("cannot start the account server double");
    }
    const auto ready = nlohmann::json::parse(read_line(server.from_));
    server.base_ = ready.at("base").get<std::string>();
    server.ca_file_ = ready.at("ca").get<std::string>();
    return server;
}

// The source is left with no process, streams or directory, so its destructor neither stops the
// server nor deletes files the new owner uses.
AccountServer::AccountServer(AccountServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_(std::exchange(other.to_, nullptr)),
      from_(std::exchange(other.from_, nullptr)),
      dir_(std::exchange(other.dir_, {})),
      base_(std::move(other.base_)),
      ca_file_(std::move(other.ca_file_)) {}

AccountServer::~AccountServer() {
    if (to_ != nullptr) std::fclose(to_);
    if (pid_ > 0) {
        // Closing its input stops the server; a child that lingers is ended by its PID.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls every 10 ms for up to five seconds. A waitpid error returns -1 and also ends the
        // loop.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (from_ != nullptr) std::fclose(from_);
    if (!dir_.empty()) {
        std::error_code ignored;
        // The child has been waited for by now, so it cannot write here during removal. The
        // error_code overload reports failure without throwing from the destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
}

nlohmann::json AccountServer::command(const nlohmann::json& request) {
    const auto line = request.dump() + "\n";
    // dump() escapes newlines inside strings, so the added one ends the request. Without the flush
    // the request could sit in the buffer while read_line() waits for its reply.
    if (std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0) {
        throw std::runtime_error("account server double is gone");
    }
    return nlohmann::json::parse(read_line(from_));
}

void AccountServer::script(std::string_view method, std::string_view path,
                           const nlohmann::json& answer) {
    // The reply is read and dropped, which keeps the next command from receiving it.
    command({{"op", "script"}, {"method", method}, {"path", path}, {"answer", answer}});
}

std::vector<RecordedRequest> AccountServer::requests() {
    const auto reply = command({{"op", "requests"}});
    std::vector<RecordedRequest> out;
    for (const auto& r : reply.at("requests")) {
        RecordedRequest request{r.at("method").get<std::string>(),
                                r.at("path").get<std::string>(),
                                {},
                                from_latin1(r.at("body").get<std::string>())};
        for (const auto& line : r.at("head")) {
            request.headers.push_back(from_latin1(line.get<std::string>()));
        }
        out.push_back(std::move(request));
    }
    return out;
}

nlohmann::json AccountServer::state() {
    return command({{"op", "state"}}).at("state");
}

std::size_t AccountServer::connections() {
    return command({{"op", "requests"}}).at("connections").get<std::size_t>();
}

std::size_t AccountServer::open_connections() {
    return command({{"op", "requests"}}).at("open").get<std::size_t>();
}

// Writes the seed as 64 lowercase hex digits, high nibble first, so 0xAF becomes "af". Existing
// handler, repeat and seed entries in params are replaced; the others pass through.
nlohmann::json assertion_endpoint(std::span<const std::uint8_t, 32> seed, nlohmann::json params) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const auto byte : seed) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    params["handler"] = "assertion";
    params["repeat"] = 0;
    params["seed"] = hex;
    return params;
}

}  // namespace velto_test
