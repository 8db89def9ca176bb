// The account state when nothing on the session bus provides the secret store: the program
// starts signed out, with a warning that carries the store's error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/signin/account.hpp"
#include "logging/log.hpp"
#include "tests/support/bus_environment.hpp"

namespace {

[[maybe_unused]] const auto& bus = velto_test::add_bus_environment<velto_test::PrivateBus>();

TEST(AccountWithoutSecretService, StartsSignedOutWithAWarning) {
    const logging::Capture log(logging::Filter::fallback());
    const auto account = velto_remote::signin::Account::load();
    EXPECT_EQ(account->session().value(), std::nullopt);
    EXPECT_EQ(account->link.borrow(),
              peer::service::AccountLink(peer::service::AccountLink::Unlinked{}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("WARN"));
    EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("velto_remote::signin"));
    EXPECT_THAT(log.lines()[0],
                ::testing::HasSubstr("Anahtar zincirine ulaşılamadı: Couldn't access platform "
                                     "secure storage"));
}

}  // namespace
