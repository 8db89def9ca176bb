/*
 * Turns the error codes of failed stream operations into ProtoError::Io values, pairing a coarse
 * IoKind with the text.
 */
#include "proto/frame.hpp"

namespace proto::frame {

namespace {

IoKind kind_of(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    // End of stream is Asio's own code; the errc values below are portable conditions, which match
    // the platform's native codes.
    if (error == boost::asio::error::eof) return IoKind::UnexpectedEof;
    if (error == errc::connection_reset) return IoKind::ConnectionReset;
    if (error == errc::connection_aborted) return IoKind::ConnectionAborted;
    if (error == errc::not_connected) return IoKind::NotConnected;
    if (error == errc::broken_pipe) return IoKind::BrokenPipe;
    return IoKind::Other;
}

}  // namespace

ProtoError io_error(const boost::system::error_code& error) {
    return ProtoError::Io{kind_of(error), error.message()};
}

ProtoError early_eof() {
    return ProtoError::Io{IoKind::UnexpectedEof, "early eof"};
}

}  // namespace proto::frame
