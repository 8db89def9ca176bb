#include "app/explain.hpp"

#include <fmt/format.h>

#include <variant>

namespace velto_remote {
namespace {

using proto::messages::RelayErrorCode;
using relay::client::ClientError;
using session::SessionError;

// A host that does not answer in time looks to the user like one that is not there.
constexpr const char* UNREACHABLE_HOST = "Bu ID'ye sahip cihaz şu an çevrim dışı.";

std::string session_text(const SessionError& error) {
    if (std::holds_alternative<SessionError::Closed>(error)) {
        return "Karşı taraf bağlantıyı kapattı.";
    }
    if (std::holds_alternative<SessionError::WrongSecret>(error)) {
        return "Kod yanlış.";
    }
    if (std::holds_alternative<SessionError::Refused>(error)) {
        // A host refuses a password sign-in this way when it has no permanent password or has
        // locked password sign-ins after too many wrong ones; the viewer cannot tell which.
        return "Bu bilgisayar parolayla bağlantı kabul etmiyor: parola ayarlı değil ya da çok "
               "fazla yanlış deneme yapıldı.";
    }
    if (std::holds_alternative<SessionError::Unanswered>(error)) return UNREACHABLE_HOST;
    return error.message();
}

std::string client_text(const ClientError& error) {
    if (std::holds_alternative<ClientError::Io>(error)) {
        // The resolver's or the system's text says nothing a user can act on.
        return "Sunucuya ulaşılamadı.";
    }
    // The relay answers a viewer once the host has joined: no answer means no host.
    if (std::holds_alternative<ClientError::Timeout>(error)) return UNREACHABLE_HOST;
    if (const auto* refused = std::get_if<ClientError::Refused>(&error)) {
        if (refused->code == RelayErrorCode::Offline) return UNREACHABLE_HOST;
        if (refused->code == RelayErrorCode::RateLimited) {
            return "Çok fazla deneme yapıldı. Biraz bekleyip yeniden deneyin.";
        }
    }
    return error.message();
}

struct Explain {
    // Codec and worker failures are shown with the error's own text.
    const peer::PeerError& whole;

    std::string operator()(const peer::PeerError::Session& e) const {
        return session_text(e.error);
    }
    std::string operator()(const peer::PeerError::Capture& e) const {
        return fmt::format("Ekran paylaşılamıyor: {}", e.error.message());
    }
    std::string operator()(const peer::PeerError::Codec&) const { return whole.message(); }
    std::string operator()(const peer::PeerError::Client& e) const { return client_text(e.error); }
    std::string operator()(const peer::PeerError::Worker&) const { return whole.message(); }
};

}  // namespace

std::string explain(const peer::PeerError& error) {
    return std::visit(Explain{error}, static_cast<const peer::PeerError::variant&>(error));
}

}  // namespace velto_remote
