/*
 * Reaches the device through the relay, then signs in over that same connection. The two waits run
 * in sequence, each with its own ANSWER_LIMIT, so a call can take about 60 seconds.
 */
#include "peer/connect.hpp"

#include <utility>

#include "relay/client.hpp"
#include "runtime/time.hpp"

namespace peer::service {

boost::asio::awaitable<std::expected<session::Halves, PeerError>> connect_viewer(
    const std::string& relay, std::uint32_t id, const session::secret::Secret& secret) {
    // Arguments are copied into named values first: g++ 12 may destroy a temporary inside a
    // co_await expression twice.
    std::string address = relay;
    auto asking = relay::client::connect(std::move(address), id);
    // Two layers of result: an empty `answered` means the limit ran out, while a filled one may
    // still hold the client's own error.
    auto answered = co_await runtime::timeout(ANSWER_LIMIT, std::move(asking));
    if (!answered) {
        co_return std::unexpected(PeerError(relay::client::ClientError::Timeout{}));
    }
    auto& connected = *answered;
    if (!connected) co_return std::unexpected(PeerError(std::move(connected.error())));
    session::secret::Secret own_secret = secret;
    // Only the connection member is moved out, so the token beside it can still be read here.
    auto signing_in = session::handshake(std::move(connected->connection), session::Role::Viewer,
                                         std::move(own_secret), id, connected->token);
    auto signed_in = co_await runtime::timeout(ANSWER_LIMIT, std::move(signing_in));
    if (!signed_in) {
        co_return std::unexpected(PeerError(session::SessionError::Unanswered{}));
    }
    auto& halves = *signed_in;
    if (!halves) co_return std::unexpected(PeerError(std::move(halves.error())));
    co_return std::move(*halves);
}

}  // namespace peer::service
