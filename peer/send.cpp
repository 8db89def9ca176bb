/*
 * Ties a send's watchdog to its byte count, and makes and recognises the stall error by the same
 * kind and text.
 */
#include "peer/send.hpp"

namespace peer {

runtime::Watchdog send_watchdog(const session::channel::Sender& tx) {
    // Holds a reference: moving `tx` elsewhere would leave the count read from the moved-from
    // half.
    return runtime::Watchdog([&tx] { return tx.bytes_written(); });
}

session::SessionError stalled_error() {
    return session::SessionError(
        proto::ProtoError(proto::ProtoError::Io{proto::IoKind::Other, STALLED}));
}

bool is_stalled(const session::SessionError& error) {
    const auto* proto = std::get_if<session::SessionError::Proto>(&error);
    if (proto == nullptr) return false;
    const auto* io = std::get_if<proto::ProtoError::Io>(&proto->error);
    return io != nullptr && io->kind == proto::IoKind::Other && io->text == STALLED;
}

}  // namespace peer
