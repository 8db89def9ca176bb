/*
 * Runs the relay conversations as coroutines on top of one shared exchange, ask: resolve and
 * connect, send the first request, answer a challenge if a prover is given, then wait for one
 * expected answer type. The public operations differ in their first request, their prover and what
 * they take from the answer. Errors travel back as values through each layer, and the socket is a
 * local or a member of the result, so an early return closes it. Both registrations and the device
 * listing sign with the device key; join and connect do not.
 */
#include "relay/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <utility>

#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "relay/challenge.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace relay::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::messages::RelayRequest;
using proto::messages::RelayResponse;

using Endpoints = std::vector<tcp::endpoint>;

ClientError io_error(const boost::system::error_code& error) {
    return ClientError::Io{error, error.message()};
}

ClientError invalid_address() {
    const auto error = make_error_code(asio::error::invalid_argument);
    return ClientError::Io{error, "invalid socket address"};
}

// The result of split_address: the host has its IPv6 brackets removed, ready for make_address or
// the resolver. Port 0 is not refused.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port", "[v6]:port" or a bare v6 literal before the last colon.
std::optional<HostPort> split_address(const std::string& address) {
    // Searching from the end keeps an IPv6 host whole: "[::1]:443" splits into "[::1]" and "443".
    // An empty host or an empty port is refused.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
        return std::nullopt;
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    std::uint16_t number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first non-digit and reports overflow, so both tests are needed:
    // "80x" leaves end short of the text's end, and "70000" does not fit 16 bits.
    if (error != std::errc{} || end != port.data() + port.size()) {
        return std::nullopt;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return HostPort{std::move(host), number};
}

using Resolved = std::expected<Endpoints, ClientError>;

// Runs on the blocking pool: the system resolver may take seconds.
Resolved resolve_blocking(const HostPort& where) {
    try {
        // The resolver needs a context, but this call is synchronous, so a private one that is
        // never run is enough and nothing is shared with the caller's executor.
        asio::io_context context;
        tcp::resolver resolver(context);
        boost::system::error_code error;
        const auto results = resolver.resolve(where.host, std::to_string(where.port),
                                              tcp::resolver::numeric_service, error);
        if (error) {
            return std::unexpected(io_error(error));
        }
        Endpoints endpoints;
        for (const auto& entry : results) {
            endpoints.push_back(entry.endpoint());
        }
        return endpoints;
    } catch (const std::exception&) {
        // Only resource exhaustion throws here; the caller sees a name that did not resolve.
        return std::unexpected(io_error(make_error_code(asio::error::host_not_found)));
    }
}

// The endpoints of an address text: a literal address as it is, a name through the resolver.
// The resolver runs on the blocking pool; a caller's deadline abandons the wait, not the job.
asio::awaitable<Resolved> resolve(std::string address) {
    const auto where = split_address(address);
    if (!where) {
        co_return std::unexpected(invalid_address());
    }
    boost::system::error_code literal_error;
    // A literal address skips the blocking pool. A parse failure here is not an error of the
    // operation; it just means the host is treated as a name.
    const auto literal = asio::ip::make_address(where->host, literal_error);
    if (!literal_error) {
        co_return Endpoints{tcp::endpoint(literal, where->port)};
    }
    // Named, not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
    auto job = [where = *where] { return resolve_blocking(where); };
    // The job holds its own copy of the host and port, because it can still be running after this
    // coroutine is gone.
    co_return co_await runtime::blocking(std::move(job));
}

// Reads the next answer and accepts only an `Answer`; a device list keeps MAX_DEVICES.
template <class Answer>
Result<Answer> expect(Connection& connection) {
    // next_kept has already turned a relay Error into Refused, so Unexpected below means a
    // well-formed answer of the wrong kind for this step.
    auto answer = co_await next_kept(connection, MAX_DEVICES);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    if (auto* wanted = std::get_if<Answer>(&*answer)) {
        co_return std::move(*wanted);
    }
    co_return std::unexpected(ClientError::Unexpected{});
}

using Challenge = std::span<const std::uint8_t, 32>;

// This and sign_listing have the same shape so that Prover can hold either as a plain function
// pointer; they differ in the context that is signed.
DeviceKey::Signature sign_registration(const DeviceKey& key, Challenge challenge) {
    return key.sign(register_message(challenge));
}

DeviceKey::Signature sign_listing(const DeviceKey& key, Challenge challenge) {
    return key.sign(list_message(challenge));
}

// How an exchange answers the relay's challenge: the device key and what it signs.
struct Prover {
    // Borrowed, so the key must outlive the exchange. The callers take the key by value, which
    // keeps it in their coroutine frame until ask has finished.
    const DeviceKey& key;
    DeviceKey::Signature (*sign)(const DeviceKey&, Challenge);
};

// Reads the relay's challenge and answers it with the prover's signature.
Result<void> prove(Connection& connection, Prover prover) {
    // The relay must speak first here: the signature covers its nonce, so nothing can be prepared
    // before the challenge arrives.
    const auto challenge = co_await expect<RelayResponse::Challenge>(connection);
    if (!challenge) {
        co_return std::unexpected(challenge.error());
    }
    const auto signature = prover.sign(prover.key, challenge->nonce);
    // Messages are built in named values before they are awaited on: g++ 12 may destroy a
    // temporary inside a co_await expression twice.
    const RelayRequest proof =
        RelayRequest::Proof{proto::Bytes(signature.begin(), signature.end())};
    auto sent = co_await request(connection, proof);
    co_return sent;
}

// Keeps the socket next to the answer that came over it, so that the caller decides whether the
// connection lives on or closes with this object.
template <class Answer>
struct Answered {
    Connection connection;
    Answer answer;
};

// One exchange: opens a connection, sends `first`, proves the key where the exchange is
// challenged, and accepts only an `Answer`.
template <class Answer>
Result<Answered<Answer>> ask(std::string address, RelayRequest first,
                             std::optional<Prover> prover) {
    auto connection = co_await open(std::move(address));
    if (!connection) {
        co_return std::unexpected(std::move(connection.error()));
    }
    if (auto sent = co_await request(*connection, first); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    // The challenge step is chosen by the caller, not by what the relay sends. Without a prover, a
    // challenge would reach expect below and end the exchange as Unexpected; with one, a relay
    // that skips the challenge ends it the same way.
    if (prover) {
        if (auto proof = co_await prove(*connection, *prover); !proof) {
            co_return std::unexpected(std::move(proof.error()));
        }
    }
    auto answer = co_await expect<Answer>(*connection);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    co_return Answered<Answer>{std::move(*connection), std::move(*answer)};
}

Result<std::vector<proto::messages::AccountDevice>> list_exchange(std::string address,
                                                                  std::string assertion,
                                                                  DeviceKey key) {
    RelayRequest first = RelayRequest::ListDevices{std::move(assertion)};
    auto answered = co_await ask<RelayResponse::Devices>(std::move(address), std::move(first),
                                                         Prover{key, sign_listing});
    if (!answered) {
        co_return std::unexpected(std::move(answered.error()));
    }
    // The connection closes as `answered` goes.
    auto devices = std::move(answered->answer.devices);
    // Enforces the limit on the result itself, in addition to the limit handed to the decoder.
    // With 40 devices the first 32 stay, in the relay's order.
    if (devices.size() > MAX_DEVICES) {
        devices.resize(MAX_DEVICES);
    }
    for (auto& device : devices) {
        device.name = proto::messages::clean_device_name(device.name);
    }
    co_return devices;
}

}  // namespace

// Tries the endpoints one after another, not in parallel, so an endpoint that does not respond
// holds up those behind it until its connect fails.
Result<Connection> open_any(std::vector<tcp::endpoint> endpoints) {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<ClientError> last;
    for (const auto& endpoint : endpoints) {
        // Each attempt gets a fresh socket; a failed one is closed when the loop moves on.
        Connection connection(executor);
        const auto [error] =
            co_await connection.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (error) {
            last = io_error(error);
            continue;
        }
        boost::system::error_code option_error;
        connection.set_option(tcp::no_delay(true), option_error);
        // A connected socket that refuses the option ends the whole operation; the remaining
        // endpoints are not tried.
        if (option_error) {
            co_return std::unexpected(io_error(option_error));
        }
        co_return std::move(connection);
    }
    if (last) {
        co_return std::unexpected(std::move(*last));
    }
    // Reached only with an empty list, since each pass of the loop either returns or sets last.
    co_return std::unexpected(ClientError::Io{{}, NO_ADDRESS_FOUND});
}

Result<Connection> open(std::string address) {
    auto endpoints = co_await resolve(std::move(address));
    if (!endpoints) {
        co_return std::unexpected(std::move(endpoints.error()));
    }
    auto connection = co_await open_any(std::move(*endpoints));
    co_return connection;
}

// The message is taken by reference and the coroutine body starts only when awaited, so the caller
// must keep the message alive until the result is in.
Result<void> request(Connection& connection, const RelayRequest& message) {
    const auto body = proto::encode(message);
    if (!body) {
        co_return std::unexpected(ClientError::Proto{body.error()});
    }
    const auto written = co_await proto::frame::write_frame(connection, *body);
    if (!written) {
        co_return std::unexpected(ClientError::Proto{written.error()});
    }
    co_return std::expected<void, ClientError>{};
}

Result<RelayResponse> next(Connection& connection) {
    // The largest limit means that no device is dropped from a list.
    co_return co_await next_kept(connection, UINT64_MAX);
}

Result<RelayResponse> next_kept(Connection& connection, std::uint64_t max_devices) {
    const auto frame = co_await proto::frame::read_frame(connection);
    if (!frame) {
        co_return std::unexpected(ClientError::Proto{frame.error()});
    }
    // Two layers are unwrapped: the outer one holds a read or framing error, the inner one is
    // empty when there was no further frame, which becomes Closed.
    if (!*frame) {
        co_return std::unexpected(ClientError::Closed{});
    }
    auto answer = proto::decode_response(**frame, max_devices);
    if (!answer) {
        co_return std::unexpected(ClientError::Proto{answer.error()});
    }
    // Turning the refusal into an error here, in the one place that reads answers, spares the
    // callers from handling an Error message themselves.
    if (const auto* refusal = std::get_if<RelayResponse::Error>(&*answer)) {
        co_return std::unexpected(ClientError::Refused{refusal->code});
    }
    co_return std::move(*answer);
}

Result<Registration> register_(std::string address, DeviceKey key) {
    // The key announced here and the key that signs the challenge must be the same one; both come
    // from the key parameter.
    RelayRequest first = RelayRequest::Register{key.public_key()};
    auto answered = co_await ask<RelayResponse::Registered>(std::move(address), std::move(first),
                                                            Prover{key, sign_registration});
    if (!answered) {
        co_return std::unexpected(std::move(answered.error()));
    }
    co_return Registration{std::move(answered->connection), answered->answer.id};
}

Result<RegistrationV2> register_v2(std::string address, DeviceKey key,
                                   std::optional<proto::messages::AccountClaim> account) {
    // An absent account is still sent, as an empty option. The proof is the same as for register_,
    // so the signature covers the challenge but not the account claim.
    RelayRequest first = RelayRequest::RegisterV2{key.public_key(), std::move(account)};
    auto answered = co_await ask<RelayResponse::RegisteredV2>(std::move(address), std::move(first),
                                                              Prover{key, sign_registration});
    if (!answered) {
        co_return std::unexpected(std::move(answered.error()));
    }
    const auto& registered = answered->answer;
    // Moving the connection out leaves the answer untouched, so the reference to it stays valid
    // for the two fields read after the move.
    co_return RegistrationV2{std::move(answered->connection), registered.id, registered.account};
}

Result<Connection> join(std::string address, Token token) {
    RelayRequest first = RelayRequest::Join{token};
    auto answered =
        co_await ask<RelayResponse::Connected>(std::move(address), std::move(first), std::nullopt);
    if (!answered) {
        co_return std::unexpected(std::move(answered.error()));
    }
    // The relay must echo the token that was sent. On a mismatch the socket closes with answered,
    // so the caller never gets a pipe meant for another pairing.
    if (answered->answer.token != token) {
        co_return std::unexpected(ClientError::Unexpected{});
    }
    co_return std::move(answered->connection);
}

Result<Connected> connect(std::string address, std::uint32_t id) {
    RelayRequest first = RelayRequest::Connect{id};
    auto answered =
        co_await ask<RelayResponse::Connected>(std::move(address), std::move(first), std::nullopt);
    if (!answered) {
        co_return std::unexpected(std::move(answered.error()));
    }
    // Here the token comes from the relay, unlike in join, where the caller already has it, so
    // there is nothing to compare it with.
    co_return Connected{std::move(answered->connection), answered->answer.token};
}

Result<std::vector<proto::messages::AccountDevice>> list_devices(std::string address,
                                                                 std::string assertion,
                                                                 DeviceKey key) {
    // Creating the coroutine does not start it; it runs under the timeout below, so resolving,
    // connecting and each message share one time limit. Its arguments are moved in, so it borrows
    // nothing from this frame.
    auto exchange = list_exchange(std::move(address), std::move(assertion), std::move(key));
    auto devices = co_await runtime::timeout(LIST_DEVICES_LIMIT, std::move(exchange));
    // An empty outer layer means that time ran out. Otherwise the inner result is passed on as it
    // is, with the exchange's own error if it failed.
    if (!devices) {
        co_return std::unexpected(ClientError::Timeout{});
    }
    co_return std::move(*devices);
}

}  // namespace relay::client
