// A connect that nobody answers, through the page against the program's own back end: the page
// program on an X server of the test's own asks the loopback relay of this process for a host
// that is registered there but never joins. The program's timers run faster (the page test
// program's time scale), so the answer limit passes in about a second.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "proto/id.hpp"
#include "runtime/runtime.hpp"
#include "session/code.hpp"
#include "tests/app/page_driver.hpp"
#include "tests/app/page_text.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using velto_test::OwnDisplay;
using velto_test::PageDriver;
using velto_test::quoted;
using velto_test::wait_text;

const std::string kOutput = VELTO_TEST_OUTPUT_DIR;

TEST(UnansweredPage, AConnectNobodyAnswersEndsWithTheTextAndTheButtonComesBack) {
    velto_test::TestRelay relay{runtime::executor()};
    const auto code = session::code::Code::generate();
    // Registered, but it never joins a viewer the relay announces.
    auto host =
        velto_test::run_blocking(velto_test::ScriptedHost::register_at(relay.address(), code));
    ASSERT_TRUE(host) << host.error();

    const OwnDisplay screen;
    ASSERT_FALSE(screen.display().empty());
    PageDriver page(
        {.env = {"VELTO_TEST_TIME_SCALE=30"}, .real = true, .display = screen.display()});
    ASSERT_TRUE(page.ready()) << page.program().errors();
    page.eval("localStorage.setItem('relay', " + quoted(relay.address()) + "); return null;");
    ASSERT_TRUE(page.type_into("#remote-id", proto::id::format_id(host->id())));
    ASSERT_TRUE(page.type_into("#remote-secret", code.display()));

    // The second click works like the first: the button is back each time.
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt > 1) {
            // So that the second attempt's text is seen to come again.
            page.eval("document.getElementById('connect-error').textContent = ''; return null;");
        }
        ASSERT_TRUE(page.click("#connect-button"));
        ASSERT_TRUE(page.wait_call("connect", attempt));
        EXPECT_TRUE(wait_text(page, "connect-error", "Bu ID'ye sahip cihaz şu an çevrim dışı."));
        EXPECT_TRUE(page.wait_until("return !document.getElementById('connect-button').disabled;"));
    }
    EXPECT_EQ(page.calls("connect").size(), 2u);
    // The text as the user sees it, with the button back.
    page.save(kOutput, "unanswered-connect");
}

}  // namespace
