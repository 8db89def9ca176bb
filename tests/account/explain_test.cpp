// The sentences for account-server failures, and how a failed answer becomes a Status error.
#include "app/account/explain.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/account/error.hpp"
#include "app/account/requests.hpp"

namespace velto_remote::account {
namespace {

// The general answer for a status, or a status and code pair, that has no sentence of its own.
const std::string REJECTED = "Hesap sunucusu isteği kabul etmedi.";
// Expected for 5xx statuses unless a 503 carries one of the codes with its own sentence.
const std::string SERVER_DOWN =
    "Hesap sunucusu şu an yanıt veremiyor. Biraz sonra yeniden deneyin.";

// Shortens the tables: without further arguments it gives an empty code and no waiting time, which
// is also what an answer without a usable body or Retry-After produces.
Status status(std::uint16_t code_number, std::string code = {},
              std::optional<std::uint64_t> retry_after = std::nullopt) {
    return Status{code_number, std::move(code), retry_after};
}

// The sentences are compared in full because they are shown to the user; a changed wording must be
// changed here too.
TEST(Explain, EveryCase) {
    // Status and code are read together: "invalid_credentials" means a wrong password with 401 but
    // gets the general refusal with 400. Codes match by exact case, so "Invalid_Credentials" falls
    // back to the expired-session sentence of 401. A 403 gives one sentence with an arbitrary
    // code. The waiting time is used for 429: 90 s reads as 2 minutes, while 499 with 30 s ignores
    // it.
    const std::vector<std::pair<AccountError, std::string>> cases{
        {Transport{},
         "Hesap sunucusuna ulaşılamadı. İnternet bağlantınızı ve Ayarlar'daki hesap sunucusu "
         "adresini kontrol edin."},
        {Unexpected{}, "Hesap sunucusundan beklenmeyen bir yanıt geldi."},
        {status(400, "invalid_username"),
         "Kullanıcı adı 3–32 karakter olmalı, harfle başlamalı; yalnızca küçük harf (a–z), rakam "
         "ve _ içerebilir."},
        {status(400, "invalid_password"), "Hesap parolası 15–128 karakter olmalı."},
        {status(400, "pending_acknowledgement_required"),
         "Devam etmek için bilgilendirmeyi onaylayın."},
        {status(400), REJECTED},
        {status(400, "invalid_credentials"), REJECTED},
        {status(401, "invalid_credentials"), "Kullanıcı adı ya da parola yanlış."},
        {status(401, "Invalid_Credentials"), "Oturumunuzun süresi doldu. Yeniden giriş yapın."},
        {status(401, "invalid_password"), "Oturumunuzun süresi doldu. Yeniden giriş yapın."},
        {status(401), "Oturumunuzun süresi doldu. Yeniden giriş yapın."},
        {status(403, "anything"), "Hesap sunucusu bu uygulamanın isteğini kabul etmedi."},
        {status(409, "request_conflict"),
         "Bu kayıt isteği başka bilgilerle kullanılmış. Yeniden deneyin."},
        {status(409, "address_unavailable"),
         "Bu adres alınmış ya da kullanılamıyor. Başka bir kullanıcı adı deneyin."},
        {status(409, "registration_closed"), REJECTED},
        {status(429, "", 90), "Çok fazla deneme yapıldı. 2 dakika sonra yeniden deneyin."},
        {status(429, "x", 0), "Çok fazla deneme yapıldı. 1 saniye sonra yeniden deneyin."},
        {status(429, "", 86400), "Çok fazla deneme yapıldı. 24 saat sonra yeniden deneyin."},
        {status(429), "Çok fazla deneme yapıldı. Biraz bekleyip yeniden deneyin."},
        {status(503, "registration_closed"),
         "Yeni hesap açılışı şu an kapalı. Daha sonra yeniden deneyin."},
        {status(503, "remote_assertion_disabled"),
         "Bu hesap sunucusunda “Bilgisayarlarım” özelliği kapalı."},
        {status(503, "request_conflict"), SERVER_DOWN},
        {status(503), SERVER_DOWN},
        {status(500), SERVER_DOWN},
        {status(502), SERVER_DOWN},
        {status(504), SERVER_DOWN},
        {status(599), SERVER_DOWN},
        {status(404), REJECTED},
        {status(302), REJECTED},
        {status(422), REJECTED},
        {status(100), REJECTED},
        {status(499, "", 30), REJECTED},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(explain(error), text);
    }
}

TEST(Explain, WaitingTimeRoundsUpInTheFittingUnit) {
    // The unit is picked from the seconds before rounding, then the number is rounded up, so the
    // user is not told to return too early. 61 s is just over one minute and gives 2; 3599 s is
    // still below an hour and gives 60 minutes, not 1 hour. Zero is raised to 1 second. 86400 is
    // the largest value retry_after_seconds returns.
    const std::vector<std::pair<std::uint64_t, std::string>> cases{
        {0, "1 saniye"},  {1, "1 saniye"},    {59, "59 saniye"},   {60, "1 dakika"},
        {61, "2 dakika"}, {90, "2 dakika"},   {3599, "60 dakika"}, {3600, "1 saat"},
        {3601, "2 saat"}, {86400, "24 saat"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(waiting_time(seconds), text) << seconds;
}

TEST(ErrorFrom, CodeFromTheErrorMember) {
    // The code must be a string of at most 64 bytes in the "error" member of an object; anything
    // else gives an empty code, not another kind of error. A longer code is dropped whole, not
    // cut. When the member is repeated, the last value counts, so "a" then "b" gives "b".
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"error":"invalid_credentials"})", "invalid_credentials"},
        {R"({"error":")" + std::string(64, 'e') + R"("})", std::string(64, 'e')},
        {R"({"error":")" + std::string(65, 'e') + R"("})", ""},
        {R"({"error":"ş")" + std::string(62, 'e') + R"("})", ""},  // 65 bytes, 64 characters
        {R"({"error":""})", ""},
        {R"({"error":42})", ""},
        {R"({"error":["x"]})", ""},
        {R"({"error":"a","error":"b"})", "b"},
        {R"(["error","x"])", ""},
        {R"("x")", ""},
        {"not json", ""},
        {"", ""},
        {R"({"message":"x"})", ""},
    };
    for (const auto& [body, code] : cases) {
        SCOPED_TRACE(body);
        // A view of the raw bytes with an explicit length and no terminator. It points into the
        // case's own string, which outlives the call; the empty body becomes an empty span.
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        // The status passes through unchanged whatever the body is, and without a header the
        // waiting time stays empty.
        EXPECT_EQ(error_from(418, bytes, std::nullopt), status(418, code));
    }
}

TEST(ErrorFrom, RetryAfterSeconds) {
    // 18446744073709551615 is the largest 64-bit value, so it still parses and is cut to 86400;
    // twenty nines do not fit and give nothing. One plus is allowed, two are not, and a blank is
    // accepted around the number but not inside it.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {" 120 ", 120},
        {"\t120", 120},
        {"+30", 30},
        {"90000", 86400},
        {"0", 0},
        {"18446744073709551615", 86400},
        {"99999999999999999999", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"1.5", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(retry_after_seconds(text), seconds);
        // The same text through error_from with an empty body: the waiting time does not depend on
        // a readable error object.
        EXPECT_EQ(error_from(429, {}, text).retry_after, seconds);
    }
    // A missing header gives the same result as an unreadable one.
    EXPECT_EQ(error_from(429, {}, std::nullopt).retry_after, std::nullopt);
}

}  // namespace
}  // namespace velto_remote::account
