// Base addresses as the page sends them: Api::create's verdicts, each checked against a browser
// URL parser run on the same text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/account/api.hpp"
#include "app/account/domain.hpp"

namespace velto_remote::account {
namespace {

// One row of the table. Accepted and refused input share the expected field, so a single string
// comparison checks either outcome.
struct AddressCase {
    std::string typed;
    // The base, or one of the two refusal texts.
    std::string expected;
};

// The refusal names the built-in base at its end, so the full text has to be put together at run
// time.
std::string invalid() {
    return std::string(Api::INVALID_ADDRESS) + default_base();
}
std::string not_https() {
    return std::string(Api::NOT_HTTPS);
}

// Built once on first use and returned by reference. Row order matters only in that the reference
// verdicts are matched to the rows by index.
const std::vector<AddressCase>& address_cases() {
    static const std::vector<AddressCase> cases{
        // The built-in server, without parsing.
        {"", default_base()},
        {" \t\n ", default_base()},
        {"\u3000\u00a0", default_base()},
        // Normal form: lower case, default port and trailing slash dropped.
        {"HTTPS://Accounts.Example.COM:443/", "https://accounts.example.com"},
        {"  https://example.com/  ", "https://example.com"},
        {"https://example.com:8443", "https://example.com:8443"},
        {"https://example.com:0443", "https://example.com"},
        {"https://example.com:", "https://example.com"},
        {"https://example.com/.", "https://example.com"},
        {"https:example.com", "https://example.com"},
        {"https:\\\\example.com\\", "https://example.com"},
        {"https://exa\tmple.com", "https://example.com"},
        {"https://%65xample.com", "https://example.com"},
        {"https://@example.com", "https://example.com"},
        // IPv4 forms and IPv6.
        {"https://0x7f.1", "https://127.0.0.1"},
        {"https://2130706433", "https://127.0.0.1"},
        {"https://0300.0250.1", "https://192.168.0.1"},
        {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]"},
        // Internationalised names in their ASCII form.
        {"https://Bücher.example", "https://xn--bcher-kva.example"},
        {"https://ｅｘａｍｐｌｅ．com", "https://example.com"},
        {"https://faß.example", "https://xn--fa-hia.example"},
        // Plain http to loopback hosts, also when a number form names one.
        {"http://localhost", "http://localhost"},
        {"HTTP://LOCALHOST:8080/", "http://localhost:8080"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"http://[::1]:3000/", "http://[::1]:3000"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
        {"http://0x7f.1", "http://127.0.0.1"},
        {"http://2130706433:9000", "http://127.0.0.1:9000"},
        // Not https.
        {"http://example.com", not_https()},
        {"http://127.0.0.2", not_https()},
        {"http://localhost.", not_https()},
        {"http://[::ffff:127.0.0.1]", not_https()},
        {"http://user@example.com", not_https()},
        {"ftp://example.com", not_https()},
        {"file:///etc/passwd", not_https()},
        {"javascript:alert(1)", not_https()},
        {"localhost:8080", not_https()},
        // Does not parse, or not the shape of an origin.
        {"example.com", invalid()},
        {"//example.com", invalid()},
        {"https://", invalid()},
        {"https://example.com/api", invalid()},
        {"https://example.com//", invalid()},
        {"https://example.com?", invalid()},
        {"https://example.com/?a=1", invalid()},
        {"https://example.com#", invalid()},
        {"https://user@example.com", invalid()},
        {"https://:secret@example.com", invalid()},
        {"http://user@localhost", invalid()},
        {"https://example.com:65536", invalid()},
        {"https://example.com:44x", invalid()},
        {"https://exa mple.com", invalid()},
        {"https://exa%20mple.com", invalid()},
        {"https://1.2.3.256", invalid()},
        {"https://a.1", invalid()},
        {"https://[::1", invalid()},
        {"https://[1:2:3:4:5:6:7:8:9]", invalid()},
        {"https://xn--a.example", invalid()},
        {"ftp://exa mple.com", invalid()},
    };
    return cases;
}

// The browser's verdicts for every case, in order.
std::vector<nlohmann::json> reference_verdicts(const std::vector<AddressCase>& cases) {
    // JSON carries tabs, newlines and non-ASCII text to the script unchanged, with no shell
    // quoting. dump() throws on invalid UTF-8, so each row must be valid UTF-8.
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& c : cases) inputs.push_back(c.typed);
    // The process ID keeps test processes running at the same time from overwriting each other's
    // input.
    const auto file = std::filesystem::temp_directory_path() /
                      ("velto-address-" + std::to_string(::getpid()) + ".json");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // script opens it.
    std::ofstream(file) << inputs.dump();
    const std::string command =
        std::string(VELTO_NODE) + " " + VELTO_URL_REFERENCE + " " + file.string();
    // pclose runs when the pointer goes out of scope and waits for the child; it is not called if
    // popen returned null.
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> buffer{};
    // If popen failed, the loop is skipped and the output stays empty, which parse() below rejects
    // with an exception.
    while (pipe) {
        const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get());
        if (n == 0) break;
        output.append(buffer.data(), n);
    }
    // Reading has reached the end of the script's output by now. Removing the file before parsing
    // means a parse error does not leave it behind.
    std::filesystem::remove(file);
    return nlohmann::json::parse(output).get<std::vector<nlohmann::json>>();
}

// Each case is checked twice, against the table and against the browser parser, so a wrong table
// row shows up as well as a wrong verdict from Api::create.
TEST(BaseAddress, VerdictsMatchTheTableAndTheBrowserParser) {
    const auto& cases = address_cases();
    const auto reference = reference_verdicts(cases);
    // Fatal on purpose: the loop indexes reference by case number, and a shorter list would be
    // read past its end.
    ASSERT_EQ(reference.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Adds the typed text to any failure below, since the loop's expectations look alike for
        // every row.
        SCOPED_TRACE(c.typed);
        const auto api = Api::create(c.typed);
        // Folds success and refusal into one string, the same form the table uses.
        const std::string got = api ? api->base() : api.error();
        EXPECT_EQ(got, c.expected);

        const auto& verdict = reference[i];
        const auto kind = verdict.at("result").get<std::string>();
        // The verdict gives only the kind here, and the built-in base is supplied on this side.
        if (kind == "default") {
            EXPECT_EQ(got, default_base());
        } else if (kind == "ok") {
            EXPECT_EQ(got, verdict.at("base").get<std::string>());
        } else if (kind == "https") {
            EXPECT_EQ(got, not_https());
        } else {
            // Any other kind lands here, so an unknown label passes only if Api::create also
            // called the address invalid.
            EXPECT_EQ(got, invalid());
        }
    }
}

}  // namespace
}  // namespace velto_remote::account
