// The account state when nothing on the session bus provides the secret store: the program
// starts signed out, with a warning that carries the store's error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "app/signin/account.hpp"
#include "logging/log.hpp"
#include "tests/support/keyring.hpp"

namespace {

class BareBusEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        bus_ = std::make_unique<velto_test::PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << bus_->failure();
        bus_->use_for_process();
    }
    void TearDown() override { bus_.reset(); }

  private:
    std::unique_ptr<velto_test::PrivateBus> bus_;
};

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new BareBusEnvironment);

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
