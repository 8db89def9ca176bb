/*
 * Turns a PeerError into text by visiting whichever alternative it holds.
 */
#include "peer/error.hpp"

namespace peer {

namespace {

// Needs an overload for each alternative, or std::visit does not compile.
struct Display {
    std::string operator()(const PeerError::Session& e) const { return e.error.message(); }
    std::string operator()(const PeerError::Capture& e) const { return e.error.message(); }
    std::string operator()(const PeerError::Codec& e) const { return e.error.message(); }
    std::string operator()(const PeerError::Client& e) const { return e.error.message(); }
    std::string operator()(const PeerError::Worker&) const { return "a worker thread failed"; }
};

}  // namespace

std::string PeerError::message() const {
    // The cast hands std::visit the std::variant base itself rather than the derived PeerError.
    return std::visit(Display{}, static_cast<const variant&>(*this));
}

}  // namespace peer
