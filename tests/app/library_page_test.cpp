// The computer-list commands as the page calls them: through the real window,
// page bridge, set-up step and dispatcher, with a data home and a
// gnome-keyring prepared for the test. Each step checks the answer, the file
// and the saved passwords in the keyring.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/computers.hpp"
#include "app/vault.hpp"
#include "tests/app/page_harness.hpp"
#include "tests/app/temp_dir.hpp"
#include "tests/support/bus_environment.hpp"

namespace {

namespace fs = std::filesystem;
namespace vault = velto_remote::vault;
using nlohmann::json;
using velto_remote::computers::Computer;

[[maybe_unused]] const auto& keyring =
    velto_test::add_bus_environment<velto_test::PrivateKeyring>();

constexpr std::uint32_t PLAIN = 111111111;       // recent, nothing marked
constexpr std::uint32_t FAVOURITE = 222222222;   // favourite with a saved password
constexpr std::uint32_t UNFAVOURED = 333333333;  // favourite with a saved password
constexpr std::uint32_t REMOVED = 444444444;     // favourite with a saved password
constexpr std::uint32_t DUPLICATED = 555555555;  // its second entry in the file had a password
constexpr std::uint32_t ABSENT = 666666666;      // not in the list, but has a secret

void save_password(std::uint32_t id) {
    ASSERT_TRUE(vault::save_typed(vault::viewer_entry(id),
                                  *session::secret::Password::create("parola-1234")));
}

bool has_password(std::uint32_t id) {
    const auto loaded = vault::load_typed(vault::viewer_entry(id));
    EXPECT_TRUE(loaded) << vault::message(loaded.error());
    return loaded && loaded->has_value();
}

class LibraryPage : public testing::Test {
  protected:
    void SetUp() override {
        data_dir_ = data_home_ / "com.dorvik.velto.remote";
        fs::create_directories(data_dir_);
        velto_test::write_file(data_dir_ / "computers.json", R"({"version": 1, "computers": [
            {"id": 111111111, "name": "Ofis", "os": "Linux", "last_connected": 50},
            {"id": 222222222, "last_connected": 40, "favorite": true, "saved_password": true},
            {"id": 333333333, "last_connected": 30, "favorite": true, "saved_password": true},
            {"id": 444444444, "last_connected": 20, "favorite": true, "saved_password": true},
            {"id": 555555555, "last_connected": 10},
            {"id": 555555555, "last_connected": 90, "favorite": true, "saved_password": true}
        ]})");
        for (const std::uint32_t id : {FAVOURITE, UNFAVOURED, REMOVED, DUPLICATED, ABSENT}) {
            save_password(id);
        }
        page_ = std::make_unique<velto_test::PageHarness>(
            std::vector<std::string>{"computers-changed"},
            std::vector<std::string>{"XDG_DATA_HOME=" + data_home_.path().string(),
                                     "DBUS_SESSION_BUS_ADDRESS=" +
                                         std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))});
        ASSERT_TRUE(page_->ready()) << page_->process().errors();
    }

  public:
    // The file as the program would read it again.
    std::vector<Computer> file() const {
        return velto_remote::computers::read(data_dir_ / "computers.json").computers();
    }
    std::optional<Computer> in_file(std::uint32_t id) const {
        for (const Computer& c : file()) {
            if (c.id == id) return c;
        }
        return std::nullopt;
    }

  protected:
    velto_test::TempDir data_home_;
    fs::path data_dir_;
    std::unique_ptr<velto_test::PageHarness> page_;
};

json ok(json value = nullptr) {
    return {{"ok", std::move(value)}};
}
json err(std::string_view text) {
    return {{"err", text}};
}

TEST_F(LibraryPage, StartUpDeletesThePasswordOfADroppedDuplicate) {
    EXPECT_FALSE(has_password(DUPLICATED));
    EXPECT_TRUE(has_password(FAVOURITE));
    // Nothing is written at start-up.
    const auto listed = page_->invoke("list_computers");
    ASSERT_TRUE(listed.contains("ok")) << listed;
    std::vector<std::uint32_t> ids;
    for (const json& item : listed["ok"]) ids.push_back(item["id"].get<std::uint32_t>());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{PLAIN, FAVOURITE, UNFAVOURED, REMOVED, DUPLICATED}));
    EXPECT_EQ(listed["ok"][0], json({{"id", PLAIN},
                                     {"display", "111 111 111"},
                                     {"name", "Ofis"},
                                     {"os", "Linux"},
                                     {"lastConnected", 50},
                                     {"favorite", false},
                                     {"nickname", nullptr},
                                     {"savedPassword", false}}));
    EXPECT_EQ(listed["ok"][4]["savedPassword"], false);
}

struct Step {
    const char* command;
    json args;
    json answer;
    // What must hold afterwards, in the file and the keyring.
    std::function<void(const LibraryPage&)> check;
};

TEST_F(LibraryPage, EachCommandChangesTheFileAndTheKeyringAsTheListSays) {
    const std::vector<Step> steps = {
        {"set_favorite",
         {{"id", PLAIN}, {"favorite", true}},
         ok(),
         [](const LibraryPage& t) {
             EXPECT_TRUE(t.in_file(PLAIN)->favorite);
             EXPECT_FALSE(t.in_file(PLAIN)->saved_password);
         }},
        {"set_nickname",
         {{"id", PLAIN}, {"nickname", "  Ev\tbilgisayarı "}},
         ok(),
         [](const LibraryPage& t) { EXPECT_EQ(t.in_file(PLAIN)->nickname, "Evbilgisayarı"); }},
        {"set_nickname",
         {{"id", PLAIN}, {"nickname", "   "}},
         ok(),
         [](const LibraryPage& t) { EXPECT_EQ(t.in_file(PLAIN)->nickname, std::nullopt); }},
        {"forget_password",
         {{"id", FAVOURITE}},
         ok(),
         [](const LibraryPage& t) {
             EXPECT_FALSE(has_password(FAVOURITE));
             EXPECT_FALSE(t.in_file(FAVOURITE)->saved_password);
             EXPECT_TRUE(t.in_file(FAVOURITE)->favorite);
         }},
        {"set_favorite",
         {{"id", UNFAVOURED}, {"favorite", false}},
         ok(),
         [](const LibraryPage& t) {
             EXPECT_FALSE(has_password(UNFAVOURED));
             EXPECT_FALSE(t.in_file(UNFAVOURED)->saved_password);
             EXPECT_FALSE(t.in_file(UNFAVOURED)->favorite);
         }},
        {"remove_computer",
         {{"id", REMOVED}},
         ok(),
         [](const LibraryPage& t) {
             EXPECT_FALSE(has_password(REMOVED));
             EXPECT_EQ(t.in_file(REMOVED), std::nullopt);
             EXPECT_EQ(t.file().size(), 4u);
         }},
        // Not in the list: the secret goes all the same.
        {"remove_computer",
         {{"id", ABSENT}},
         ok(),
         [](const LibraryPage&) { EXPECT_FALSE(has_password(ABSENT)); }},
        {"set_favorite",
         {{"id", ABSENT}, {"favorite", false}},
         err("Bu bilgisayar listede yok."),
         nullptr},
        {"set_favorite",
         {{"id", ABSENT}, {"favorite", true}},
         err("Bu bilgisayar listede yok."),
         nullptr},
        {"set_nickname",
         {{"id", ABSENT}, {"nickname", "x"}},
         err("Bu bilgisayar listede yok."),
         nullptr},
        {"forget_password", {{"id", ABSENT}}, err("Bu bilgisayar listede yok."), nullptr},
        {"set_favorite", {{"id", 99999999}, {"favorite", false}}, err("Geçersiz ID."), nullptr},
        {"set_nickname", {{"id", 1000000000}, {"nickname", "x"}}, err("Geçersiz ID."), nullptr},
        {"forget_password", {{"id", 99999999}}, err("Geçersiz ID."), nullptr},
        {"remove_computer", {{"id", 1000000000}}, err("Geçersiz ID."), nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(fmt::format("{} {}", step.command, step.args.dump()));
        EXPECT_EQ(page_->invoke(step.command, step.args), step.answer);
        if (step.check) step.check(*this);
    }
    EXPECT_EQ(page_->invoke("list_computers")["ok"].size(), 4u);
}

// A second instance of the program, started on the same list before the first
// changed it, saves its own change on top of the first's: the forgotten
// password's mark and the removed computer do not come back, nothing is lost.
TEST_F(LibraryPage, TwoInstancesKeepEachOthersChangesAndPasswords) {
    velto_test::PageHarness second(
        {"computers-changed"},
        {"XDG_DATA_HOME=" + data_home_.path().string(),
         "DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))});
    ASSERT_TRUE(second.ready()) << second.process().errors();

    EXPECT_EQ(page_->invoke("forget_password", {{"id", FAVOURITE}}), ok());
    EXPECT_EQ(page_->invoke("remove_computer", {{"id", REMOVED}}), ok());
    EXPECT_EQ(second.invoke("set_nickname", {{"id", PLAIN}, {"nickname", "Ev"}}), ok());
    EXPECT_EQ(page_->invoke("set_favorite", {{"id", DUPLICATED}, {"favorite", true}}), ok());

    EXPECT_EQ(in_file(PLAIN)->nickname, "Ev");
    EXPECT_FALSE(in_file(FAVOURITE)->saved_password);
    EXPECT_FALSE(has_password(FAVOURITE));
    EXPECT_EQ(in_file(REMOVED), std::nullopt);
    EXPECT_FALSE(has_password(REMOVED));
    EXPECT_TRUE(in_file(UNFAVOURED)->saved_password);
    EXPECT_TRUE(has_password(UNFAVOURED));
    EXPECT_TRUE(in_file(DUPLICATED)->favorite);
    // The second instance shows the list it wrote, the first's changes included.
    const auto listed = second.invoke("list_computers");
    ASSERT_TRUE(listed.contains("ok")) << listed;
    EXPECT_EQ(listed["ok"].size(), 4u);
}

// Anything but a regular file in the list's place is not read: a FIFO, which
// would block a reader for ever, leaves the program starting with an empty list.
TEST(LibraryPageStartUp, AFifoAsTheListDoesNotHoldUpStartUp) {
    const velto_test::TempDir data_home;
    const fs::path data_dir = data_home / "com.dorvik.velto.remote";
    fs::create_directories(data_dir);
    ASSERT_EQ(::mkfifo((data_dir / "computers.json").c_str(), 0600), 0);
    velto_test::PageHarness page(
        {}, {"XDG_DATA_HOME=" + data_home.path().string(),
             "DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))});
    ASSERT_TRUE(page.ready()) << page.process().errors();
    EXPECT_EQ(page.invoke("list_computers"), ok(json::array()));
    EXPECT_TRUE(fs::is_fifo(data_dir / "computers.json"));
}

TEST_F(LibraryPage, AFailedSaveReportsTheSystemErrorAndKeepsTheChangeInMemory) {
    // A directory where the temporary file goes cannot be replaced.
    fs::create_directories(data_dir_ / "computers.json.tmp" / "inside");
    EXPECT_EQ(page_->invoke("set_nickname", {{"id", PLAIN}, {"nickname", "Ev"}}),
              err("Liste kaydedilemedi: Is a directory (os error 21)"));
    EXPECT_EQ(in_file(PLAIN)->nickname, std::nullopt);
    const auto listed = page_->invoke("list_computers");
    EXPECT_EQ(listed["ok"][0]["nickname"], "Ev");
}

}  // namespace
