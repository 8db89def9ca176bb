#include "peer/send.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

namespace peer {

namespace {

// Completes once a whole SEND_STALL_LIMIT has passed without `tx` writing a byte.
boost::asio::awaitable<void> stalled(const session::channel::Sender& tx) {
    for (;;) {
        const std::uint64_t before = tx.bytes_written();
        co_await runtime::sleep(SEND_STALL_LIMIT);
        if (tx.bytes_written() == before) co_return;
    }
}

}  // namespace

boost::asio::awaitable<std::expected<void, session::SessionError>> send_bounded(
    session::channel::Sender& tx, const proto::messages::SessionMsg& message) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (tx.send(message) || stalled(tx));
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_return std::unexpected(session::SessionError(
        proto::ProtoError(proto::ProtoError::Io{proto::IoKind::Other, STALLED})));
}

bool is_stalled(const session::SessionError& error) {
    const auto* proto = std::get_if<session::SessionError::Proto>(&error);
    if (proto == nullptr) return false;
    const auto* io = std::get_if<proto::ProtoError::Io>(&proto->error);
    return io != nullptr && io->kind == proto::IoKind::Other && io->text == STALLED;
}

}  // namespace peer
