/*
 * Chooses the user's sentence for an AccountError. explain settles the two kinds without details
 * itself and passes a Status to explain_status, which looks at the status first and at the code
 * only within that status; waiting_time words the delay for a 429.
 */
#include "app/account/explain.hpp"

#include <fmt/format.h>

#include "app/account/requests.hpp"

namespace velto_remote::account {
namespace {

constexpr const char* REJECTED = "Hesap sunucusu isteği kabul etmedi.";
constexpr const char* SERVER_DOWN =
    "Hesap sunucusu şu an yanıt veremiyor. Biraz sonra yeniden deneyin.";

// A code counts only under its own status: "invalid_username" with a 409 gives the general
// refusal. Unknown or empty codes fall through to the sentence for the status, so a new server
// code still yields readable text.
std::string explain_status(const Status& error) {
    const auto& code = error.code;
    switch (error.status) {
        case 400:
            if (code == "invalid_username") return std::string(USERNAME_RULE);
            if (code == "invalid_password") return password_rule_text();
            if (code == "pending_acknowledgement_required") {
                return "Devam etmek için bilgilendirmeyi onaylayın.";
            }
            return REJECTED;
        case 401:
            if (code == "invalid_credentials") return "Kullanıcı adı ya da parola yanlış.";
            return "Oturumunuzun süresi doldu. Yeniden giriş yapın.";
        case 403:
            return "Hesap sunucusu bu uygulamanın isteğini kabul etmedi.";
        case 409:
            if (code == "request_conflict") {
                return "Bu kayıt isteği başka bilgilerle kullanılmış. Yeniden deneyin.";
            }
            if (code == "address_unavailable") {
                return "Bu adres alınmış ya da kullanılamıyor. Başka bir kullanıcı adı deneyin.";
            }
            return REJECTED;
        case 429:
            if (error.retry_after) {
                return fmt::format("Çok fazla deneme yapıldı. {} sonra yeniden deneyin.",
                                   waiting_time(*error.retry_after));
            }
            return "Çok fazla deneme yapıldı. Biraz bekleyip yeniden deneyin.";
        case 503:
            if (code == "registration_closed") {
                return "Yeni hesap açılışı şu an kapalı. Daha sonra yeniden deneyin.";
            }
            if (code == "remote_assertion_disabled") {
                return "Bu hesap sunucusunda “Bilgisayarlarım” özelliği kapalı.";
            }
            return SERVER_DOWN;
        default:
            // Other server errors, such as 500 or 502, read as a passing outage; whatever remains,
            // including a 302 or 404, reads as a refusal.
            return error.status >= 500 ? SERVER_DOWN : REJECTED;
    }
}

}  // namespace

// Adds one unit when a remainder is left, so the user is never told to come back too early: 61
// gives 2 minutes, 3600 gives 1 hour and 3601 gives 2 hours. Zero is shown as 1 second. As 3599
// still counts in minutes, it gives 60 minutes.
std::string waiting_time(std::uint64_t seconds) {
    if (seconds < 60) return fmt::format("{} saniye", std::max<std::uint64_t>(seconds, 1));
    if (seconds < 3600) return fmt::format("{} dakika", seconds / 60 + (seconds % 60 != 0));
    return fmt::format("{} saat", seconds / 3600 + (seconds % 3600 != 0));
}

std::string explain(const AccountError& error) {
    if (std::holds_alternative<Transport>(error)) {
        return "Hesap sunucusuna ulaşılamadı. İnternet bağlantınızı ve Ayarlar'daki hesap "
               "sunucusu adresini kontrol edin.";
    }
    if (std::holds_alternative<Unexpected>(error)) {
        return "Hesap sunucusundan beklenmeyen bir yanıt geldi.";
    }
    // Transport and Unexpected are handled above, so Status is the one alternative left and
    // std::get cannot throw. A new kind of error needs its own branch before this line.
    return explain_status(std::get<Status>(error));
}

}  // namespace velto_remote::account
