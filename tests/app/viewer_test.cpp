// The viewer side of the application against the real host service: connect, the viewer pump and
// the viewer commands, called by name through the application's dispatcher the way the page calls
// them, with the host sharing a scripted screen through the loopback relay, saved passwords in
// the real secret store of the test desktop and the computer list in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/library.hpp"
#include "app/pump.hpp"
#include "app/state.hpp"
#include "app/vault.hpp"
#include "app/viewer_commands.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "tests/app/gate.hpp"
#include "tests/app/headless_page.hpp"
#include "tests/app/secret_entries.hpp"
#include "tests/app/temp_dir.hpp"
#include "tests/peer/host_harness.hpp"
#include "tests/support/run_blocking.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/tcp_tap.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using namespace std::chrono_literals;
using app_test::Answered;
using app_test::HeadlessPage;
using nlohmann::json;
using peer_test::HostOptions;
using peer_test::TestHost;
using Words = std::vector<std::string>;

constexpr const char* PASSWORD = "correct horse battery";

session::secret::Password password(const std::string& text) {
    return *session::secret::Password::create(text);
}

// Open file descriptors of this process.
std::size_t open_fds() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Polls `done` for up to the guard; true once it held.
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + peer_test::GUARD;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether the pump lets go of the page channel `frames` within the guard; its messages are read
// and dropped meanwhile, as a page that is still open does.
bool let_go(HeadlessPage::Channel& frames) {
    return eventually([&] {
        while (frames.queue->pop()) {
        }
        return frames.queue->finished();
    });
}

// Paints frame messages into a picture of its own, the way the page does.
class PagePicture {
  public:
    // Applies one message; false when it is not well formed.
    bool paint(const std::vector<std::uint8_t>& message) {
        if (message.size() < 16) return false;
        const std::uint32_t width = word(message, 0), height = word(message, 4);
        if (width != width_ || height != height_) {
            width_ = width;
            height_ = height;
            pixels_.assign(std::size_t{width} * height * 4, 0);
        }
        const std::uint32_t count = word(message, 12);
        std::size_t at = 16;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (at + 16 > message.size()) return false;
            const std::uint32_t x = word(message, at), y = word(message, at + 4);
            const std::uint32_t w = word(message, at + 8), h = word(message, at + 12);
            at += 16;
            if (x + w > width_ || y + h > height_ || at + std::size_t{w} * h * 4 > message.size()) {
                return false;
            }
            for (std::uint32_t row = 0; row < h; ++row) {
                std::memcpy(&pixels_[(std::size_t{y + row} * width_ + x) * 4], &message[at],
                            std::size_t{w} * 4);
                at += std::size_t{w} * 4;
            }
        }
        return at == message.size();
    }
    bool equals(const capture::Image& image) const {
        return image.width == width_ && image.height == height_ && image.pixels == pixels_;
    }

  private:
    static std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
               static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    }
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<std::uint8_t> pixels_;
};

class ViewerApp : public testing::Test {
  protected:
    void SetUp() override {
        runtime::set_time_scale(1);
        state = std::make_shared<velto_remote::AppState>();
        page.shell().manage(state);
        page.shell().manage(std::make_shared<velto_remote::library::Computers>(
            velto_remote::computers::read(dir.path() / "computers.json")));
    }
    void TearDown() override {
        if (host) {
            velto_test::clear_entry(velto_test::current_environment(),
                                    velto_remote::vault::viewer_entry(host->id()));
        }
    }

    void start_host(HostOptions options = {}) {
        options.relay = relay.address();
        host.emplace(std::move(options));
        ASSERT_EQ(host->take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    }
    std::string id() const { return std::to_string(host->id()); }

    json connect_args(const std::string& mode, const std::string& secret, bool remember,
                      const json& frames) const {
        return {{"relay", relay_address.empty() ? relay.address() : relay_address},
                {"id", id()},
                {"mode", mode},
                {"secret", secret},
                {"remember", remember},
                {"frames", frames}};
    }
    Answered connect(const std::string& mode, const std::string& secret, bool remember = false) {
        auto frames = page.open_channel();
        return page.call("connect", connect_args(mode, secret, remember, frames.argument));
    }

    // Connects with the current code and lets the host's user approve; the page channel.
    HeadlessPage::Channel connect_by_code() {
        const std::size_t events_before = page.count("viewer-event");
        auto frames = page.open_channel();
        auto reply =
            page.call_async("connect", connect_args("code", host->code(), false, frames.argument));
        auto ask = host->take(1);
        EXPECT_EQ(peer_test::describe(ask), (Words{"Ask"}));
        // The sign-in is done and the host waits for its user: the command has answered and
        // nothing of the session has reached the page yet.
        EXPECT_EQ(app_test::answered(reply->wait()).ok, json(nullptr));
        EXPECT_EQ(page.count("viewer-event"), events_before);
        if (!ask.empty()) std::get<peer::service::HostEvent::Ask>(ask[0]).reply.send(true);
        EXPECT_EQ(host->take_words(1), (Words{"Started(code)"}));
        return frames;
    }

    // The computer as a connection with "remember" leaves it: in the list, its password saved.
    void remember_with_password(const std::string& text) {
        const auto saved = password(text);
        velto_remote::library::remember_computer(page.shell(), host->id(),
                                                 {"Test host", "linux", {}, 0}, &saved);
    }

    // After a session's end: the slot is empty, the pump has let go of the page channel and the
    // session's descriptors are closed again.
    void expect_released(HeadlessPage::Channel& frames, std::size_t fds_before) {
        EXPECT_TRUE(slot_empty());
        EXPECT_TRUE(let_go(frames));
        EXPECT_TRUE(eventually([&] { return open_fds() <= fds_before; }))
            << open_fds() << " > " << fds_before;
    }

    bool slot_empty() {
        auto slot = state->viewer.acquire();
        return slot && !(*slot)->has_value();
    }
    std::optional<velto_remote::computers::Computer> listed(std::uint32_t id) {
        auto computers = page.shell().state<velto_remote::library::Computers>();
        auto list = computers->list.acquire();
        if (!list) return std::nullopt;
        if (const auto* entry = (*list)->find(id)) return *entry;
        return std::nullopt;
    }

    velto_test::TempDir dir;
    velto_test::TestRelay relay{runtime::executor()};
    std::string relay_address;
    std::optional<TestHost> host;
    HeadlessPage page;
    std::shared_ptr<velto_remote::AppState> state;
};

// ---------------------------------------------------------------------------------------------
// Connect: every refusal, in the order of the checks, with what else it did.

TEST_F(ViewerApp, RefusalsBeforeTheNetworkChangeNothing) {
    start_host();
    velto_test::TcpTap tap(runtime::executor(), relay.port());
    relay_address = tap.address();
    struct Row {
        const char* what;
        json id;
        const char* mode;
        const char* secret;
        const char* answer;
    };
    const std::string good_id = id();
    const std::vector<Row> rows = {
        {"eight digits", "12345678", "code", "ABCD-2345", "ID 9 haneli olmalı."},
        {"leading zero", "012345678", "code", "ABCD-2345", "ID 9 haneli olmalı."},
        {"bad ID before bad mode", "1234", "Code", "", "ID 9 haneli olmalı."},
        {"mode in capitals", good_id, "Code", "ABCD-2345", "Bilinmeyen giriş türü."},
        {"empty mode", good_id, "", "ABCD-2345", "Bilinmeyen giriş türü."},
        {"seven-character code", good_id, "code", "ABCD-234",
         "Kod 8 karakter olmalı, örneğin ABCD-2345."},
        {"digit 1 in the code", good_id, "code", "ABCD-2341",
         "Kod 8 karakter olmalı, örneğin ABCD-2345."},
        {"short password", good_id, "password", "kısa", "Parola en az 8 karakter olmalı."},
        {"password with a tab", good_id, "password", "long\tenough",
         "Parolada kontrol karakteri olamaz."},
        {"no saved password", good_id, "password", "",
         "Bu bilgisayar için kayıtlı parola yok. Parolayı yazın."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto frames = page.open_channel();
        json args = connect_args(row.mode, row.secret, true, frames.argument);
        args["id"] = row.id;
        const Answered answer = page.call("connect", args);
        EXPECT_EQ(answer.error, row.answer);
        // The page channel was let go without a message.
        EXPECT_EQ(frames.next(200ms), std::nullopt);
        EXPECT_TRUE(frames.queue->finished());
    }
    EXPECT_TRUE(page.events().empty());
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(tap.records().empty()) << "the relay was asked for a refused connect";
}

TEST_F(ViewerApp, FailuresOfTheRelayAndTheSignInAreExplained) {
    start_host();
    const std::string wrong_code = host->code() == "ABCD2345" ? "ABCD-2346" : "ABCD-2345";
    EXPECT_EQ(connect("code", wrong_code).error, "Kod yanlış.");
    EXPECT_EQ(host->take_words(1), (Words{"WrongCode"}));
    // The host has no permanent password: it hangs up on every password sign-in.
    EXPECT_EQ(connect("password", PASSWORD).error,
              "Bu bilgisayar parolayla bağlantı kabul etmiyor: parola ayarlı değil ya da çok "
              "fazla yanlış deneme yapıldı.");

    relay_address = "127.0.0.1:1";
    EXPECT_EQ(connect("code", host->code()).error, "Sunucuya ulaşılamadı.");
    relay_address = "";
    velto_test::RelayFaults offline;
    offline.refuse = proto::messages::RelayErrorCode::Offline;
    relay.set_faults(offline);
    EXPECT_EQ(connect("code", host->code()).error, "Bu ID'ye sahip cihaz şu an çevrim dışı.");
    EXPECT_TRUE(page.events().empty());
    EXPECT_TRUE(slot_empty());
}

// A host that runs a session turns every other viewer away by hanging up unanswered. A code
// sign-in is refused that way only for that reason, and is told so; a password sign-in can also
// be refused for want of a password, and keeps that sentence.
TEST_F(ViewerApp, ABusyHostsRefusalOfACodeSignInSaysItIsBusy) {
    start_host();
    auto first = peer_test::connect_viewer(relay.address(), host->id(), host->code_value());
    ASSERT_TRUE(first) << first.error().message();
    auto ask = host->take(1);  // the session runs while its user is asked
    ASSERT_EQ(peer_test::describe(ask), (Words{"Ask"}));

    struct Row {
        const char* mode;
        std::string secret;
        const char* answer;
    };
    const std::vector<Row> rows = {
        {"code", host->code(), "Bu bilgisayar şu an başka bir bağlantıyla meşgul."},
        {"password", PASSWORD,
         "Bu bilgisayar parolayla bağlantı kabul etmiyor: parola ayarlı değil ya da çok fazla "
         "yanlış deneme yapıldı."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        EXPECT_EQ(connect(row.mode, row.secret).error, row.answer);
        EXPECT_TRUE(slot_empty());
    }
    std::get<peer::service::HostEvent::Ask>(ask[0]).reply.send(false);
    EXPECT_EQ(host->take_words(2), (Words{"Ended(declined)", "Code"}));
}

// A relay or host that never answers ends the connect call at the answer limit (scaled here)
// with the sentence for a computer that is not there, and leaves nothing open: the next call
// signs in.
TEST_F(ViewerApp, AConnectNobodyAnswersEndsAsAnAbsentComputerAndTheNextWorks) {
    runtime::set_time_scale(10);
    start_host();
    auto silent = velto_test::run_blocking(
        velto_test::ScriptedHost::register_at(relay.address(), host->code_value()));
    ASSERT_TRUE(silent) << silent.error();
    const std::string absent = "Bu ID'ye sahip cihaz şu an çevrim dışı.";

    // A host that joins and then says nothing.
    auto joined = runtime::spawn_task(silent->join_silently());
    auto frames = page.open_channel();
    json args = connect_args("code", host->code(), false, frames.argument);
    args["id"] = std::to_string(silent->id());
    EXPECT_EQ(page.call("connect", args).error, absent);
    auto link = velto_test::run_blocking(joined.join());
    EXPECT_TRUE(link && *link) << "the silent host never joined";
    // A host that never joins the viewer the relay announces.
    auto next_frames = page.open_channel();
    args["frames"] = next_frames.argument;
    EXPECT_EQ(page.call("connect", args).error, absent);
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(page.events().empty());

    runtime::set_time_scale(1);
    auto session = connect_by_code();
    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
}

TEST_F(ViewerApp, WrongTypedPasswordIsNamedAndKeepsTheSavedOne) {
    HostOptions options;
    options.password = session::secret::PasswordKey::create(password(PASSWORD));
    start_host(std::move(options));
    const auto entry = velto_remote::vault::viewer_entry(host->id());
    ASSERT_TRUE(velto_remote::vault::save_typed(entry, password("another saved one")));

    EXPECT_EQ(connect("password", "not the password").error, "Parola yanlış.");
    auto saved = velto_remote::vault::load_typed(entry);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->text(), "another saved one");
    EXPECT_EQ(page.count("computers-changed"), 0u);
}

TEST_F(ViewerApp, RefusedSavedPasswordIsDeletedAndItsMarkCleared) {
    HostOptions options;
    options.password = session::secret::PasswordKey::create(password(PASSWORD));
    start_host(std::move(options));
    const auto entry = velto_remote::vault::viewer_entry(host->id());
    // The computer was remembered with a password that the host has changed since.
    remember_with_password("the old password");
    ASSERT_TRUE(page.wait_event("computers-changed"));
    ASSERT_TRUE(listed(host->id()) && listed(host->id())->saved_password);
    const std::size_t changes = page.count("computers-changed");

    EXPECT_EQ(connect("password", "").error,
              "Kayıtlı parola artık geçerli değil; silindi. Parolayı yeniden yazın.");
    auto saved = velto_remote::vault::load_typed(entry);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, std::nullopt);
    ASSERT_TRUE(listed(host->id()));
    EXPECT_FALSE(listed(host->id())->saved_password);
    EXPECT_TRUE(eventually([&] { return page.count("computers-changed") == changes + 1; }));
    EXPECT_TRUE(slot_empty());
}

TEST_F(ViewerApp, RefusedSavedPasswordOfAComputerNotInTheListStillTellsThePage) {
    HostOptions options;
    options.password = session::secret::PasswordKey::create(password(PASSWORD));
    start_host(std::move(options));
    ASSERT_TRUE(velto_remote::vault::save_typed(velto_remote::vault::viewer_entry(host->id()),
                                                password("the old password")));
    EXPECT_EQ(connect("password", "").error,
              "Kayıtlı parola artık geçerli değil; silindi. Parolayı yeniden yazın.");
    EXPECT_TRUE(page.wait_event("computers-changed"));
    EXPECT_EQ(listed(host->id()), std::nullopt);
}

TEST_F(ViewerApp, SavedPasswordThatCannotBeDeletedIsNotClaimedDeleted) {
    HostOptions options;
    options.password = session::secret::PasswordKey::create(password(PASSWORD));
    start_host(std::move(options));
    const auto entry = velto_remote::vault::viewer_entry(host->id());
    remember_with_password("the old password");
    ASSERT_TRUE(page.wait_event("computers-changed"));
    const std::size_t changes = page.count("computers-changed");

    // Once the saved password has been read, the store gets a second item for the entry, so
    // that deleting it fails.
    app_test::Gate gate(
        relay.port(), [&] { velto_test::add_duplicate(velto_test::current_environment(), entry); });
    relay_address = gate.address();
    const Answered answer = connect("password", "");
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(answer.error->starts_with(
        "Kayıtlı parola artık geçerli değil. Anahtar zincirinden silinemedi: Entry is matched by 2 "
        "credentials: "))
        << *answer.error;
    ASSERT_TRUE(listed(host->id()));
    EXPECT_TRUE(listed(host->id())->saved_password);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(page.count("computers-changed"), changes);
}

TEST_F(ViewerApp, UnreadableSecretStoreGivesItsOwnText) {
    start_host();
    velto_test::TcpTap tap(runtime::executor(), relay.port());
    relay_address = tap.address();
    const auto entry = velto_remote::vault::viewer_entry(host->id());
    ASSERT_TRUE(velto_remote::vault::save_typed(entry, password("a saved password")));
    velto_test::add_duplicate(velto_test::current_environment(), entry);
    const Answered answer = connect("password", "");
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(answer.error->starts_with("Anahtar zinciri okunamadı: Entry is matched by 2"))
        << *answer.error;
    EXPECT_TRUE(tap.records().empty()) << "the relay was asked although the secret was unknown";
}

TEST_F(ViewerApp, PoisonedViewerSlotAnswersInternalError) {
    start_host();
    velto_test::TcpTap tap(runtime::executor(), relay.port());
    relay_address = tap.address();
    try {
        auto slot = state->viewer.acquire();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(connect("code", host->code()).error, "iç hata");
    EXPECT_EQ(page.call("disconnect").error, "iç hata");
    EXPECT_TRUE(tap.records().empty());
}

// ---------------------------------------------------------------------------------------------
// A session from sign-in to its end.

TEST_F(ViewerApp, CodeSessionFromSignInToDisconnect) {
    start_host();
    host->screen->set_image(0, velto_test::noise_image(128, 96, 3));
    auto frames = connect_by_code();

    ASSERT_TRUE(page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "info"; }));
    EXPECT_EQ(
        page.viewer_events("info"),
        (Words{R"({"info":{"monitors":[{"height":96,"name":"Fake","primary":true,"width":128}],)"
               R"("name":"Test host","os":"linux","shared":0},"kind":"info"})"}));
    ASSERT_TRUE(
        page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "permissions"; }));
    EXPECT_EQ(page.viewer_events("permissions"),
              (Words{R"({"control":true,"elevated":false,"kind":"permissions"})"}));

    // The frame messages paint the host's screen, pixel for pixel.
    PagePicture picture;
    const capture::Image screen = velto_test::noise_image(128, 96, 3);
    while (!picture.equals(screen)) {
        auto message = frames.next();
        ASSERT_TRUE(message) << "no frame message";
        ASSERT_TRUE(picture.paint(*message));
    }

    // The computer is in the recent list, without a password.
    ASSERT_TRUE(eventually([&] { return listed(host->id()).has_value(); }));
    EXPECT_EQ(listed(host->id())->name, "Test host");
    EXPECT_FALSE(listed(host->id())->saved_password);

    EXPECT_EQ(page.call("request_permission", {{"kind", "elevated"}}).ok, json(nullptr));
    ASSERT_TRUE(page.wait_event("viewer-event",
                                [](const json& e) { return e["kind"] == "permissionAnswer"; }));
    EXPECT_EQ(
        page.viewer_events("permissionAnswer"),
        (Words{
            R"({"granted":false,"kind":"permissionAnswer","permission":"elevated","reason":"unsupported"})"}));
    EXPECT_EQ(page.call("request_permission", {{"kind", "control"}}).ok, json(nullptr));
    ASSERT_TRUE(page.wait_event("viewer-event", [](const json& e) {
        return e["kind"] == "permissionAnswer" && e["permission"] == "control";
    }));
    EXPECT_EQ(page.viewer_events("permissionAnswer").back(),
              R"({"granted":true,"kind":"permissionAnswer","permission":"control","reason":null})");
    // The host decides about the index; one it does not have changes nothing.
    EXPECT_EQ(page.call("select_monitor", {{"index", 7}}).ok, json(nullptr));

    // A second connection is refused and the open one goes on.
    EXPECT_EQ(connect("code", host->code()).error, "Zaten bir bağlantı açık.");
    EXPECT_FALSE(slot_empty());

    // The slot is already empty when "ended" reaches the page.
    std::optional<bool> empty_at_end;
    const auto watching = page.on_event([&](const app_test::PageEvent& event) {
        if (event.name == "viewer-event" && event.payload.find("\"ended\"") != std::string::npos) {
            empty_at_end = slot_empty();
        }
    });
    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
    EXPECT_EQ(host->take_words(2), (Words{R"(Ended(ViewerLeft("closed by viewer")))", "Code"}));
    ASSERT_TRUE(
        page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "ended"; }));
    EXPECT_EQ(page.viewer_events("ended"),
              (Words{R"({"kind":"ended","reason":"Bağlantı kapatıldı."})"}));
    EXPECT_EQ(empty_at_end, true);
    EXPECT_EQ(page.viewer_events("info").size(), 1u);
    EXPECT_EQ(page.call("disconnect").error, "Bağlantı yok.");

    // The pump has let go of the page channel.
    EXPECT_TRUE(let_go(frames));

    // A new connection right away is accepted.
    auto again = connect_by_code();
    ASSERT_TRUE(page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "info"; }));
    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
}

TEST_F(ViewerApp, PasswordWithRememberIsSavedOnceTheHostHasDescribedItself) {
    HostOptions options;
    options.password = session::secret::PasswordKey::create(password(PASSWORD));
    start_host(std::move(options));
    const auto entry = velto_remote::vault::viewer_entry(host->id());

    // At the moment the description reaches the page, the password is already saved.
    std::optional<bool> saved_at_info;
    const auto watching = page.on_event([&](const app_test::PageEvent& event) {
        if (event.name == "viewer-event" && event.payload.find("\"info\"") != std::string::npos) {
            auto saved = velto_remote::vault::load_typed(entry);
            saved_at_info = saved && *saved && (*saved)->text() == PASSWORD;
        }
    });
    auto frames = page.open_channel();
    EXPECT_EQ(page.call("connect", connect_args("password", PASSWORD, true, frames.argument)).ok,
              json(nullptr));
    EXPECT_EQ(host->take_words(1), (Words{"Started(password)"}));
    ASSERT_TRUE(page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "info"; }));
    EXPECT_EQ(saved_at_info, true);
    ASSERT_TRUE(
        eventually([&] { return listed(host->id()) && listed(host->id())->saved_password; }));
    EXPECT_TRUE(listed(host->id())->favorite);

    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
    ASSERT_TRUE(
        page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "ended"; }));
    // The host turns away a viewer while its side of the session still runs: the end reaches
    // the page before the host has seen it.
    EXPECT_EQ(host->take_words(2), (Words{R"(Ended(ViewerLeft("closed by viewer")))", "Code"}));

    // The saved password signs in on its own.
    auto again = page.open_channel();
    const Answered second =
        page.call("connect", connect_args("password", "", true, again.argument));
    EXPECT_EQ(second.ok, json(nullptr)) << second.error.value_or("");
    EXPECT_EQ(host->take_words(1), (Words{"Started(password)"}));
    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
}

TEST_F(ViewerApp, SessionThatEndsBeforeTheDescriptionSavesNothing) {
    HostOptions options;
    options.password = session::secret::PasswordKey::create(password(PASSWORD));
    options.device_failure = capture::CaptureError::no_monitor(0);
    start_host(std::move(options));
    auto frames = page.open_channel();
    EXPECT_EQ(page.call("connect", connect_args("password", PASSWORD, true, frames.argument)).ok,
              json(nullptr));
    ASSERT_TRUE(
        page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "ended"; }));
    EXPECT_TRUE(page.viewer_events("info").empty());
    auto saved = velto_remote::vault::load_typed(velto_remote::vault::viewer_entry(host->id()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, std::nullopt);
    EXPECT_EQ(listed(host->id()), std::nullopt);
    EXPECT_TRUE(slot_empty());
}

TEST_F(ViewerApp, InputReachesTheHostInCallOrder) {
    start_host();
    auto frames = connect_by_code();
    ASSERT_TRUE(
        page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "permissions"; }));
    // The page does not read its frame messages meanwhile: input must not wait for the picture.
    constexpr int COUNT = 1000;
    std::vector<std::shared_ptr<app_test::Reply>> replies;
    for (int i = 0; i < COUNT; ++i) {
        json event = {{"type", "move"}, {"x", i / double(COUNT - 1)}, {"y", 0.5}};
        replies.push_back(page.call_async("send_input", {{"event", event}}));
    }
    for (auto& reply : replies) EXPECT_EQ(app_test::answered(reply->wait()).ok, json(nullptr));
    ASSERT_TRUE(eventually([&] { return host->input->applied().size() >= COUNT; }));
    const auto applied = host->input->applied();
    std::vector<std::uint16_t> xs;
    for (const auto& entry : applied) {
        const auto* move = std::get_if<proto::messages::InputEvent::Move>(&entry.event);
        ASSERT_NE(move, nullptr);
        xs.push_back(move->x);
    }
    EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));
    EXPECT_EQ(std::adjacent_find(xs.begin(), xs.end()), xs.end()) << "a move came twice";
    EXPECT_EQ(xs.front(), 0);
    EXPECT_EQ(xs.back(), 65535);
    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
}

TEST_F(ViewerApp, ViewerCommandsCheckTheirArgumentBeforeTheConnection) {
    struct Row {
        const char* command;
        json args;
        const char* answer;
    };
    const std::vector<Row> rows = {
        {"disconnect", json::object(), "Bağlantı yok."},
        {"select_monitor", {{"index", 1}}, "Bağlantı yok."},
        {"request_permission", {{"kind", "control"}}, "Bağlantı yok."},
        {"request_permission", {{"kind", "Control"}}, "Bilinmeyen yetki."},
        {"request_permission", {{"kind", ""}}, "Bilinmeyen yetki."},
        {"send_input",
         {{"event", {{"type", "button"}, {"button", 7}, {"down", true}}}},
         "bilinmeyen fare düğmesi"},
        {"send_input",
         {{"event", {{"type", "key"}, {"key", "Enter"}, {"down", true}}}},
         "Bağlantı yok."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command + (" " + row.args.dump()));
        EXPECT_EQ(page.call(row.command, row.args).error, row.answer);
    }
    // Arguments the dispatcher refuses never reach the command.
    for (const json& index : {json(-1), json(1.5), json("1")}) {
        const Answered answer = page.call("select_monitor", {{"index", index}});
        ASSERT_TRUE(answer.error);
        EXPECT_NE(*answer.error, "Bağlantı yok.");
    }
}

TEST_F(ViewerApp, CommandAfterTheSessionEndedButBeforeTheSlotIsEmptied) {
    auto [sender, receiver] = runtime::channel<peer::viewer::ViewerCommand>(1);
    state->viewer.acquire().value()->emplace(
        velto_remote::Viewing{std::move(sender), runtime::Notify::create()});
    { auto gone = std::move(receiver); }
    EXPECT_EQ(page.call("disconnect").error, "Bağlantı kapandı.");
    EXPECT_EQ(page.call("select_monitor", {{"index", 0}}).error, "Bağlantı kapandı.");
}

// A host that stopped reading leaves the session stuck in a send and the page's commands waiting
// for room; the user's disconnect must still reach the session at once, while keeping its place
// behind them.
TEST_F(ViewerApp, DisconnectTellsTheSessionAtOnceWhileEarlierCommandsWait) {
    auto [sender, receiver] = runtime::channel<peer::viewer::ViewerCommand>(1);
    auto hang_up = runtime::Notify::create();
    state->viewer.acquire().value()->emplace(velto_remote::Viewing{std::move(sender), hang_up});
    const json move = {{"event", {{"type", "move"}, {"x", 0.5}, {"y", 0.5}}}};
    auto taken = page.call_async("send_input", move);
    auto waiting = page.call_async("send_input", move);
    EXPECT_FALSE(hang_up->discard_stored());
    auto disconnect = page.call_async("disconnect", json::object());
    EXPECT_TRUE(hang_up->discard_stored());

    EXPECT_EQ(app_test::answered(taken->wait()).ok, json(nullptr));
    EXPECT_FALSE(waiting->settled());
    EXPECT_FALSE(disconnect->settled());
    { auto session_gone = std::move(receiver); }
    EXPECT_EQ(app_test::answered(waiting->wait()).error, "Bağlantı kapandı.");
    EXPECT_EQ(app_test::answered(disconnect->wait()).error, "Bağlantı kapandı.");
}

// ---------------------------------------------------------------------------------------------
// Ends the viewer side did not ask for.

TEST_F(ViewerApp, HostThatStopsSharingEndsTheSessionWithItsReason) {
    start_host();
    const std::size_t fds_before = open_fds();
    auto frames = connect_by_code();
    ASSERT_TRUE(page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "info"; }));
    host->stop->send(true);
    ASSERT_TRUE(
        page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "ended"; }));
    EXPECT_EQ(page.viewer_events("ended"),
              (Words{R"({"kind":"ended","reason":"stopped by host"})"}));
    expect_released(frames, fds_before);
}

TEST_F(ViewerApp, RelayThatDropsTheConnectionEndsTheSession) {
    auto own_relay = std::make_unique<velto_test::TestRelay>(runtime::executor());
    relay_address = own_relay->address();
    HostOptions options;
    options.relay = relay_address;
    options.ask_approval = false;
    host.emplace(std::move(options));
    ASSERT_EQ(host->take_words(3), (Words{"Code", "Account(Unbound)", "Online"}));
    const std::size_t fds_before = open_fds();
    auto frames = page.open_channel();
    EXPECT_EQ(page.call("connect", connect_args("code", host->code(), false, frames.argument)).ok,
              json(nullptr));
    ASSERT_TRUE(page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "info"; }));

    own_relay.reset();
    ASSERT_TRUE(
        page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "ended"; }));
    EXPECT_EQ(page.viewer_events("ended"),
              (Words{R"({"kind":"ended","reason":"connection closed"})"}));
    expect_released(frames, fds_before);
}

TEST_F(ViewerApp, PageThatWentAwayDoesNotHoldTheSessionUp) {
    start_host();
    host->screen->set_painter(
        [](std::size_t, std::uint64_t step) { return velto_test::moving_image(128, 96, step); });
    auto frames = connect_by_code();
    ASSERT_TRUE(frames.next());
    page.reload();
    // Frames keep coming and are dropped; commands still go through, and the end is told.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page.call("request_permission", {{"kind", "elevated"}}).ok, json(nullptr));
    EXPECT_EQ(page.call("disconnect").ok, json(nullptr));
    ASSERT_TRUE(
        page.wait_event("viewer-event", [](const json& e) { return e["kind"] == "ended"; }));
    EXPECT_EQ(page.viewer_events("ended"),
              (Words{R"({"kind":"ended","reason":"Bağlantı kapatıldı."})"}));
    EXPECT_EQ(host->take_words(2), (Words{R"(Ended(ViewerLeft("closed by viewer")))", "Code"}));
    EXPECT_TRUE(slot_empty());
}

}  // namespace
