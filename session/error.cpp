/*
 * Turns a `SessionError` into the sentence shown to people by visiting its active alternative.
 * `Proto` passes on the wrapped error's own text, `Version` formats the number it carries, and the
 * rest return fixed strings.
 */
#include "session/error.hpp"

#include <fmt/format.h>

namespace session {

namespace {

// No overload is generic, so a new alternative in `SessionError` stops `std::visit` from compiling
// until its text is added here.
struct Display {
    std::string operator()(const SessionError::Proto& e) const { return e.error.message(); }
    std::string operator()(const SessionError::Closed&) const {
        return "the other side closed the connection";
    }
    std::string operator()(const SessionError::KeyExchange&) const { return "key exchange failed"; }
    std::string operator()(const SessionError::WrongSecret&) const {
        return "wrong code or password";
    }
    std::string operator()(const SessionError::Refused&) const {
        return "the other side did not accept this sign-in";
    }
    std::string operator()(const SessionError::Version& e) const {
        // fmt prints a `std::uint8_t` as a number, not a character: version 2 reads "sign-in
        // version 2 is not supported".
        return fmt::format("sign-in version {} is not supported", e.version);
    }
    std::string operator()(const SessionError::Decrypt&) const {
        return "a record failed to decrypt";
    }
    std::string operator()(const SessionError::Unexpected&) const {
        return "unexpected message during the handshake";
    }
    std::string operator()(const SessionError::Exhausted&) const {
        return "too many records on one key";
    }
    std::string operator()(const SessionError::Unanswered&) const {
        return "the other side did not answer in time";
    }
};

}  // namespace

std::string SessionError::message() const {
    // The cast hands `std::visit` the `std::variant` base by reference, so nothing is copied.
    return std::visit(Display{}, static_cast<const variant&>(*this));
}

}  // namespace session
