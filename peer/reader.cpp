#include "peer/reader.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "proto/wire.hpp"
#include "runtime/select.hpp"

// Values passed to awaited calls are built as named values first: g++ 12 may destroy a temporary
// inside a co_await expression twice.

namespace peer {

namespace {
// More messages than any reader channel holds; older ones have surely been taken.
constexpr std::size_t MAX_TRACKED = 256;
}  // namespace

boost::asio::awaitable<void> reader_task(session::channel::Receiver receiver, ReaderSender tx) {
    // The sizes of the latest messages forwarded, newest last: whatever still waits in the
    // channel is among them.
    std::deque<std::size_t> sent;
    for (;;) {
        auto received = co_await receiver.recv();
        if (!received) {
            // Whether or not the session still listens, this reader is done.
            ReaderItem failed(std::unexpect, std::move(received.error()));
            co_await tx.send(std::move(failed));
            co_return;
        }
        if (!received->has_value()) co_return;  // clean end of stream
        // What the message keeps alive: a frame's tiles are views that hold their whole record.
        const std::size_t size =
            std::max(proto::wire::encoded_size(**received), receiver.held_bytes());
        // As many of the latest messages may wait ahead of this one as fit the budget with it.
        std::size_t ahead = 0;
        std::size_t total = size;
        for (auto newer = sent.rbegin(); newer != sent.rend(); ++newer) {
            if (total + *newer > READER_BUDGET) break;
            total += *newer;
            ++ahead;
        }
        ReaderItem message(std::move(**received));
        if (!co_await tx.send_behind(std::move(message), ahead)) co_return;
        sent.push_back(size);
        if (sent.size() > MAX_TRACKED) sent.pop_front();
    }
}

namespace {
const proto::ProtoError::Io* io_failure(const session::SessionError& error) {
    const auto* proto = std::get_if<session::SessionError::Proto>(&error);
    if (proto == nullptr) return nullptr;
    return std::get_if<proto::ProtoError::Io>(&proto->error);
}
}  // namespace

bool is_connection_torn_down(const session::SessionError& error) {
    const auto* io = io_failure(error);
    if (io == nullptr) return false;
    switch (io->kind) {
        case proto::IoKind::ConnectionReset:
        case proto::IoKind::ConnectionAborted:
        case proto::IoKind::NotConnected:
        case proto::IoKind::BrokenPipe:
            return true;
        case proto::IoKind::UnexpectedEof:
        case proto::IoKind::Other:
            return false;
    }
    return false;
}

bool is_connection_gone(const session::SessionError& error) {
    const auto* io = io_failure(error);
    return io != nullptr &&
           (io->kind == proto::IoKind::UnexpectedEof || is_connection_torn_down(error));
}

boost::asio::awaitable<std::expected<std::string, PeerError>> peer_left(session::SessionError error,
                                                                        ReaderReceiver& rx) {
    const runtime::Instant give_up = runtime::now() + PARTING_WAIT_TOTAL;
    for (;;) {
        const runtime::Instant limit = std::min(runtime::now() + PARTING_WAIT, give_up);
        runtime::Deadline deadline(limit);
        auto next = co_await runtime::select(rx, deadline);
        if (next.index() == 1) break;  // nothing within the wait
        auto item = std::get<0>(std::move(next));
        if (!item) break;  // closed and empty
        if (*item) {
            if (auto* bye = std::get_if<proto::messages::SessionMsg::Bye>(&**item)) {
                co_return std::move(bye->reason);
            }
        }
        // Anything else queued ahead of a goodbye is of no use any more.
        if (runtime::now() >= give_up) break;
    }
    if (is_connection_gone(error)) co_return std::string(CONNECTION_CLOSED);
    co_return std::unexpected(PeerError(std::move(error)));
}

}  // namespace peer
