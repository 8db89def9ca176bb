#include "peer/connect.hpp"

#include <utility>

#include "relay/client.hpp"

namespace peer::service {

boost::asio::awaitable<std::expected<session::Halves, PeerError>> connect_viewer(
    const std::string& relay, std::uint32_t id, const session::secret::Secret& secret) {
    // Arguments are copied into named values first: g++ 12 may destroy a temporary inside a
    // co_await expression twice.
    std::string address = relay;
    auto connected = co_await relay::client::connect(std::move(address), id);
    if (!connected) co_return std::unexpected(PeerError(std::move(connected.error())));
    session::secret::Secret own_secret = secret;
    auto halves =
        co_await session::handshake(std::move(connected->connection), session::Role::Viewer,
                                    std::move(own_secret), id, connected->token);
    if (!halves) co_return std::unexpected(PeerError(std::move(halves.error())));
    co_return std::move(*halves);
}

}  // namespace peer::service
