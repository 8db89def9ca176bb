/*
 * Starts the relay program as a child process and talks to it over blocking sockets. RelayProcess
 * reads the child's output until a line names the address it listens on, and a test hands that
 * address to Wire. Wire puts a four-byte big-endian length before each encoded request, and
 * answer() undoes the same framing; register_host() chains the two into the challenge and proof
 * exchange. Constructing a Wire throws when the connection fails, while later socket errors are
 * dropped or come back as false, an empty optional or a short read.
 */
#include "tests/relayd/relay_process.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "proto/envelope.hpp"
#include "relay/account.hpp"
#include "relay/challenge.hpp"
#include "tests/support/assertion.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/relay_program.hpp"

namespace relayd_test {

namespace asio = boost::asio;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;

StateDir::StateDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/velto-relayd-test.XXXXXX";
    path_ = mkdtemp(pattern);
}

StateDir::~StateDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

RelayProcess::RelayProcess(const std::filesystem::path& state, std::vector<std::string> args,
                           std::vector<std::string> wrapper) {
    // Port 0 lets the kernel pick a free port, so the real one is known only from the line awaited
    // below.
    std::vector<std::string> all{"--listen", "127.0.0.1:0", "--state", state.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::string program = VELTO_RELAY_PROGRAM;
    if (!wrapper.empty()) {
        // The relay goes in front of its own arguments first, then the wrapper's arguments in
        // front of that: {"prlimit", "--nofile=64"} runs prlimit with --nofile=64, the relay,
        // --listen and so on.
        all.insert(all.begin(), program);
        all.insert(all.begin(), wrapper.begin() + 1, wrapper.end());
        program = wrapper.front();
    }
    process_ = std::make_unique<velto_test::ChildProcess>(program, std::move(all),
                                                          std::vector<std::string>{"NO_COLOR=1"});
    const auto line = process_->wait_line(
        [](const std::string& l) { return velto_test::listening_address(l).has_value(); });
    if (line) address_ = *velto_test::listening_address(*line);
}

RelayProcess::~RelayProcess() {
    // After an explicit stop() the process must not be signalled and waited for a second time.
    if (!stopped_) (void)stop();
}

std::uint16_t RelayProcess::port() const {
    return static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
}

int RelayProcess::stop() {
    stopped_ = true;
    kill(process_->pid(), SIGTERM);
    return process_->wait_exit();
}

std::size_t RelayProcess::resident_bytes() const {
    return velto_test::resident_bytes(process_->pid());
}

Wire::Wire(const std::string& address) {
    const auto colon = address.rfind(':');
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve(address.substr(0, colon), address.substr(colon + 1)));
}

Wire::Wire(const std::string& address, const std::string& source, int receive_buffer) {
    const auto colon = address.rfind(':');
    auto host = address.substr(0, colon);
    // make_address takes an IPv6 address without brackets: "[2001:db8::1]" has 13 characters, and
    // the 11 inside are kept.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const asio::ip::tcp::endpoint target(
        asio::ip::make_address(host),
        static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    const auto from = asio::ip::make_address(source);
    socket_.open(from.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
    // Free binding lets bind() accept an address no interface carries, so it has to be set between
    // open and bind. A failure here is left for bind() to report by throwing.
    const int on = 1;
    if (from.is_v6()) {
        (void)::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    } else {
        (void)::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    }
    // Set before connecting because the TCP handshake fixes the window scale from the buffer size.
    if (receive_buffer > 0) {
        (void)::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                           sizeof receive_buffer);
    }
    socket_.bind(asio::ip::tcp::endpoint(from, 0));
    socket_.connect(target);
}

std::string enter_private_network(const std::vector<std::string>& prefixes) {
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("no private network namespace here (unshare: ") + std::strerror(errno) +
               ")";
    }
    // A new network namespace starts with loopback down, so that comes first. A route of type
    // local then makes each address of a prefix count as this machine's own.
    std::vector<std::vector<std::string>> commands{{"ip", "link", "set", "lo", "up"}};
    for (const auto& prefix : prefixes) {
        commands.push_back({"ip", "-6", "route", "add", "local", prefix, "dev", "lo"});
    }
    for (const auto& command : commands) {
        velto_test::ChildProcess ip(
            std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip",
            {command.begin() + 1, command.end()});
        // A failure leaves the thread in the new namespace with the earlier commands applied.
        if (ip.wait_exit() != 0) return "ip failed in the private network: " + ip.errors();
    }
    return {};
}

void Wire::send(const RelayRequest& request) {
    (void)send_some(request);
}

bool Wire::send_some(const RelayRequest& request) {
    const auto body = proto::encode(request);
    // A body of 300 bytes gets the header 0, 0, 1, 44, since 300 = 256 + 44.
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(body->size() >> 24),
                                    static_cast<std::uint8_t>(body->size() >> 16),
                                    static_cast<std::uint8_t>(body->size() >> 8),
                                    static_cast<std::uint8_t>(body->size())};
    frame.insert(frame.end(), body->begin(), body->end());
    boost::system::error_code error;
    asio::write(socket_, asio::buffer(frame), error);
    return !error;
}

// Only shuts the connection down; the descriptor stays open until socket_ is destroyed. A thread
// blocked in send_some() therefore gets an error, and its descriptor number cannot be reused under
// it.
void Wire::close() {
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void Wire::send_bytes(const std::vector<std::uint8_t>& bytes) {
    boost::system::error_code ignored;
    asio::write(socket_, asio::buffer(bytes), ignored);
}

void Wire::shut_down_sending() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

std::optional<RelayResponse> Wire::answer() {
    std::array<std::uint8_t, 4> header{};
    boost::system::error_code error;
    asio::read(socket_, asio::buffer(header), error);
    if (error) return std::nullopt;
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | header[3];
    // Checked before the allocation, so a bogus header cannot ask for gigabytes. The body stays
    // unread, which leaves the stream in the middle of a frame.
    if (length > 1024 * 1024) return std::nullopt;
    std::vector<std::uint8_t> body(length);
    asio::read(socket_, asio::buffer(body), error);
    if (error) return std::nullopt;
    auto response = proto::decode<RelayResponse>(body);
    if (!response) return std::nullopt;
    return std::move(*response);
}

std::vector<std::uint8_t> Wire::read_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    boost::system::error_code error;
    bytes.resize(asio::read(socket_, asio::buffer(bytes), error));
    return bytes;
}

bool Wire::closed_by_relay() {
    std::array<std::uint8_t, 4096> sink{};
    for (;;) {
        boost::system::error_code error;
        socket_.read_some(asio::buffer(sink), error);
        // A reset counts as closed too: TCP sends one when a side closes with received data still
        // unread.
        if (error) return error == asio::error::eof || error == asio::error::connection_reset;
    }
}

std::optional<RelayResponse> Wire::register_host(
    const relay::DeviceKey& key, std::optional<std::optional<proto::messages::AccountClaim>> v2) {
    // The outer optional picks the message and the inner one is its content, so a set outer with
    // an empty inner sends RegisterV2 without a claim.
    if (v2) {
        send(RelayRequest::RegisterV2{key.public_key(), *v2});
    } else {
        send(RelayRequest::Register{key.public_key()});
    }
    auto challenge = answer();
    const auto* nonce = challenge ? std::get_if<RelayResponse::Challenge>(&*challenge) : nullptr;
    // An Error or a lost connection is returned as it came, so refusal() can look at it.
    if (nonce == nullptr) return challenge;
    const auto signature = key.sign(relay::register_message(nonce->nonce));
    send(RelayRequest::Proof{std::vector<std::uint8_t>(signature.begin(), signature.end())});
    return answer();
}

std::string account_assertion(const relay::DeviceKey& account_server,
                              const relay::DeviceKey& device) {
    velto_test::PayloadFields fields;
    fields.dk = relay::account::encode_key(device.public_key());
    fields.iat = "1700000000";
    fields.exp = "4000000000";
    return velto_test::sign_assertion(account_server, velto_test::payload_json(fields));
}

std::uint32_t registered_id(const std::optional<RelayResponse>& answer) {
    if (!answer) return 0;
    if (const auto* r = std::get_if<RelayResponse::Registered>(&*answer)) return r->id;
    if (const auto* r2 = std::get_if<RelayResponse::RegisteredV2>(&*answer)) return r2->id;
    return 0;
}

std::optional<proto::messages::RelayErrorCode> refusal(const std::optional<RelayResponse>& answer) {
    // No answer at all also gives nothing, so an empty result does not prove that the relay
    // accepted.
    if (!answer) return std::nullopt;
    if (const auto* e = std::get_if<RelayResponse::Error>(&*answer)) return e->code;
    return std::nullopt;
}

}  // namespace relayd_test
