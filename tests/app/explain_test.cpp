/*
 * Pins the exact text explain gives for a PeerError, one table row per error. Small helper
 * functions turn an inner error from the session, screen capture, relay client or tile codec into
 * a PeerError, and one loop compares explain's result with the text in the row. Some errors get a
 * Turkish sentence for the user, others an English technical text that carries their numbers or
 * details. The rows share no state, so their order does not matter, and a new error needs only a
 * new row.
 */
#include "app/explain.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace velto_remote {
namespace {

using peer::PeerError;
using proto::ProtoError;
using proto::messages::RelayErrorCode;
using relay::client::ClientError;
using session::SessionError;

// One table row. The label is printed when the texts differ, since several rows expect the same
// text and the text alone would not tell which one failed.
struct Case {
    const char* what;
    PeerError error;
    std::string text;
};

// Used both as a session error and as a relay client error. Both rows expect "connection:
// Connection reset by peer", so the way the error is wrapped leaves no trace in the text.
ProtoError reset() {
    return ProtoError::Io{proto::IoKind::ConnectionReset, "Connection reset by peer"};
}

// One wrapper per inner error type, so each table row names the inner error as it is built.
PeerError sign_in(SessionError error) {
    // The return converts the inner error to a PeerError. A ProtoError needs one more layer first,
    // which is why those rows build a SessionError around it.
    return error;
}
PeerError screen(capture::CaptureError error) {
    // Capture errors keep their own text behind a fixed Turkish prefix: no_monitor(2) ends in "no
    // monitor 2".
    return error;
}
PeerError via_relay(ClientError error) {
    // An Io error gets one fixed sentence and its system detail is dropped, whereas a Proto error
    // keeps its detail.
    return error;
}
PeerError tiles(codec::CodecError error) {
    // Sizes are printed as two numbers joined by an x, so "0x5" for BadSize{0, 5} means 0 by 5 and
    // is not hexadecimal.
    return error;
}

PeerError refused(RelayErrorCode code) {
    // Offline and RateLimited have sentences of their own. The other codes in the table are
    // printed by name after "the relay refused: ".
    return via_relay(ClientError::Refused{code});
}

// Every variant of the error and of each inner error, against the exact text the page shows.
TEST(Explain, GivesEachErrorItsDisplayText) {
    // The frame size 16777217 is one byte over the limit of 16777216, so it is the smallest size
    // that is too large. Unanswered, Offline and Timeout come from different places but must read
    // the same, because to the user each means that the other device is offline.
    const std::vector<Case> cases = {
        // Sign-in and session.
        {"closed", sign_in(SessionError::Closed{}), "Karşı taraf bağlantıyı kapattı."},
        {"wrong secret", sign_in(SessionError::WrongSecret{}), "Kod yanlış."},
        {"refused", sign_in(SessionError::Refused{}),
         "Bu bilgisayar parolayla bağlantı kabul etmiyor: parola ayarlı değil ya da çok fazla "
         "yanlış deneme yapıldı."},
        {"frame too large", sign_in(SessionError{ProtoError::FrameTooLarge{16'777'217}}),
         "frame of 16777217 bytes is over the 16777216 byte limit"},
        {"empty message", sign_in(SessionError{ProtoError::Empty{}}), "empty message"},
        {"protocol version", sign_in(SessionError{ProtoError::UnsupportedVersion{9}}),
         "protocol version 9 is not supported (this build speaks 1)"},
        {"malformed", sign_in(SessionError{ProtoError::Malformed{proto::WireError::InvalidBool}}),
         "malformed message: Found a bool that wasn't 0 or 1"},
        {"connection", sign_in(SessionError{reset()}), "connection: Connection reset by peer"},
        {"key exchange", sign_in(SessionError::KeyExchange{}), "key exchange failed"},
        {"sign-in version", sign_in(SessionError::Version{3}),
         "sign-in version 3 is not supported"},
        {"decrypt", sign_in(SessionError::Decrypt{}), "a record failed to decrypt"},
        {"unexpected", sign_in(SessionError::Unexpected{}),
         "unexpected message during the handshake"},
        {"exhausted", sign_in(SessionError::Exhausted{}), "too many records on one key"},
        {"host silent", sign_in(SessionError::Unanswered{}),
         "Bu ID'ye sahip cihaz şu an çevrim dışı."},
        // Screen capture.
        {"no monitor", screen(capture::CaptureError::no_monitor(2)),
         "Ekran paylaşılamıyor: no monitor 2"},
        {"capture system", screen(capture::CaptureError::system("the display went away")),
         "Ekran paylaşılamıyor: screen capture failed: the display went away"},
        // Relay client.
        {"connect failed",
         via_relay(ClientError::Io{std::make_error_code(std::errc::connection_refused),
                                   "Connection refused"}),
         "Sunucuya ulaşılamadı."},
        {"no address", via_relay(ClientError::Io{{}, relay::client::NO_ADDRESS_FOUND}),
         "Sunucuya ulaşılamadı."},
        {"relay read failed", via_relay(ClientError::Proto{reset()}),
         "connection: Connection reset by peer"},
        {"relay closed", via_relay(ClientError::Closed{}), "the relay closed the connection"},
        {"offline", refused(RelayErrorCode::Offline), "Bu ID'ye sahip cihaz şu an çevrim dışı."},
        {"rate limited", refused(RelayErrorCode::RateLimited),
         "Çok fazla deneme yapıldı. Biraz bekleyip yeniden deneyin."},
        {"bad token", refused(RelayErrorCode::BadToken), "the relay refused: BadToken"},
        {"bad proof", refused(RelayErrorCode::BadProof), "the relay refused: BadProof"},
        {"protocol", refused(RelayErrorCode::Protocol), "the relay refused: Protocol"},
        {"unavailable", refused(RelayErrorCode::Unavailable), "the relay refused: Unavailable"},
        {"account rejected", refused(RelayErrorCode::AccountRejected),
         "the relay refused: AccountRejected"},
        {"accounts disabled", refused(RelayErrorCode::AccountsDisabled),
         "the relay refused: AccountsDisabled"},
        {"relay unexpected", via_relay(ClientError::Unexpected{}),
         "unexpected answer from the relay"},
        // The relay answers a viewer once the host has joined it: no answer means no host.
        {"relay timeout", via_relay(ClientError::Timeout{}),
         "Bu ID'ye sahip cihaz şu an çevrim dışı."},
        // Tile codec.
        {"bad size", tiles(codec::CodecError::BadSize{0, 5}), "bad frame size 0x5"},
        {"buffer size", tiles(codec::CodecError::BufferSize{10, 16}),
         "pixel buffer is 10 bytes, expected 16"},
        {"tile outside", tiles(codec::CodecError::TileOutside{64, 0}),
         "tile at 64,0 is outside the frame or misaligned"},
        {"tile data", tiles(codec::CodecError::TileData{}),
         "tile data does not decompress to its size"},
        {"need keyframe", tiles(codec::CodecError::NeedKeyframe{}), "a keyframe is needed first"},
        {"no memory", tiles(codec::CodecError::NoMemory{16384, 16384}),
         "not enough memory for a 16384x16384 screen"},
        // Worker.
        {"worker", PeerError::Worker{}, "a worker thread failed"},
    };
    for (const Case& c : cases) {
        // A mismatch does not stop the loop, so one run lists each row whose text has changed.
        EXPECT_EQ(explain(c.error), c.text) << c.what;
    }
}

}  // namespace
}  // namespace velto_remote
