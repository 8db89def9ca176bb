// The application's page in its real window, driven with the real pointer and
// keyboard against a scripted back end: the menu, sharing this computer and
// its host events, the approval and permission questions, the permanent
// password, local storage, texts from outside shown as text, and screenshots
// of every screen in the light and the dark scheme with their key colours.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/account/domain.hpp"
#include "tests/app/page_driver.hpp"
#include "tests/app/page_text.hpp"

namespace {

using velto_test::quoted;
using velto_test::shown;
using velto_test::text;
using velto_test::wait_listening;
using velto_test::wait_text;

using nlohmann::json;
using velto_test::count_rgb;
using velto_test::PageDriver;
using namespace std::chrono_literals;
namespace keys = velto_test::keys;

// Plays both sides of the page: a test scripts the back end's replies with answer_ok, answer_err
// or hold, acts through click, key and type_into, pushes host events with emit, and compares the
// DOM and the recorded calls with what it expects. A reply must be scripted before the click that
// sends its command, and wait_listening must run before the first emit, or the event can be
// dropped. The page reacts asynchronously, so a test first waits for one visible effect of a step
// and then reads the rest directly. Calls are counted over the whole life of a PageDriver, which
// is why later waits ask for the second or a higher call of a command.
const std::string kOutput = VELTO_TEST_OUTPUT_DIR;

// Reads the dialog's own open property, not its size on the page. The result is JSON, so comparing
// it with true makes a null or any other value count as closed.
bool dialog_open(PageDriver& page, const std::string& id) {
    return page.eval("return document.getElementById(" + quoted(id) + ").open;") == true;
}

// ASSERT in a helper returns from the helper only, so after a failure here the calling test still
// runs on. GoogleTest allows ASSERT only in functions that return void, so this one cannot hand
// back a value.
void open_share_page(PageDriver& page) {
    ASSERT_TRUE(page.click(".nav-item[data-page=share]"));
    ASSERT_TRUE(
        page.wait_until("return !document.querySelector('.page[data-page=share]').hidden;"));
}

// Starts sharing through the button and answers the call; the page is then online.
void start_and_go_online(PageDriver& page) {
    // The reply has to be in place before the click. The stop button appears once that reply was
    // handled, and only then are the events sent. Waiting for the code, the later of the two
    // events, also shows that the online event was handled. The caller must have run
    // wait_listening before.
    page.answer_ok("start_sharing");
    open_share_page(page);
    ASSERT_TRUE(page.click("#share-start"));
    ASSERT_TRUE(page.wait_call("start_sharing"));
    ASSERT_TRUE(page.wait_until("return !document.getElementById('share-stop').hidden;"));
    page.emit("host-event", {{"kind", "online"}, {"id", "123 456 789"}});
    page.emit("host-event", {{"kind", "code"}, {"code", "ABCD-2345"}});
    wait_text(page, "my-code", "ABCD-2345");
}

// No reply is scripted in this test, so it sees the page as it looks when the back end answers
// none of its commands.
TEST(PageStart, ShowsTheConnectPageAndTheMenuSwitchesPagesOnClicks) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    // Visible and hidden at start.
    EXPECT_TRUE(shown(page, "connect-form"));
    EXPECT_TRUE(shown(page, "account-open"));
    // The start button lies on the share page, which is not open yet, so shown would be false for
    // it whatever its own state. Its hidden attribute tells whether it will be there once the page
    // opens.
    EXPECT_EQ(page.eval("return document.getElementById('share-start').hidden;"), false);
    for (const char* id :
         {"share-dot", "account-signed", "remember-row", "mine-block", "favorites-block",
          "recents-block", "session-end", "share-stop", "password-reenable", "password-clear",
          "viewer", "monitor", "view-only-badge", "sign-up-fields", "connect-error"}) {
        EXPECT_FALSE(shown(page, id)) << id;
    }
    for (const char* id : {"approve", "permission-ask", "rename", "account-dialog"}) {
        EXPECT_FALSE(dialog_open(page, id)) << id;
    }
    // textContent can be read from elements that are not displayed, so these checks need no switch
    // to the share or settings page.
    EXPECT_EQ(text(page, "my-id"), "—");
    EXPECT_EQ(text(page, "my-code"), "—");
    EXPECT_EQ(text(page, "share-status"), "Paylaşım kapalı.");
    EXPECT_EQ(text(page, "permission-control-state"), "—");
    EXPECT_EQ(text(page, "permission-elevated-state"), "Henüz yok");
    // Without a back end for the password status, the page shows "not set".
    wait_text(page, "password-status", "Kalıcı parola ayarlı değil.");
    EXPECT_EQ(text(page, "password-save"), "Parolayı kaydet");
    // Not a Mac: the drag strips take no space; the brand is a strip everywhere.
    EXPECT_EQ(page.eval("return document.body.classList.contains('mac');"), false);
    // An element without a layout box has no client rects, so the expected pair 0, 0 means that
    // neither strip is laid out at all, which is stricter than having no height.
    EXPECT_EQ(page.eval("return ['.titlebar', '.content-drag'].map((s) => "
                        "document.querySelector(s).getClientRects().length);"),
              (json{0, 0}));
    EXPECT_EQ(page.eval("return document.querySelector('.brand').hasAttribute("
                        "'data-velto-drag-region');"),
              true);

    // Collects the full lists of active menu items and visible pages instead of testing one name.
    // A second active item or a page left open beside the new one therefore fails the comparison:
    // after a click on share both lists must be exactly one entry, share.
    const std::string menu_state =
        "return {items: [...document.querySelectorAll('.nav-item')].filter((i) => "
        "i.classList.contains('active')).map((i) => i.dataset.page), pages: "
        "[...document.querySelectorAll('.page')].filter((p) => !p.hidden).map((p) => "
        "p.dataset.page)};";
    EXPECT_EQ(page.eval(menu_state), (json{{"items", {"connect"}}, {"pages", {"connect"}}}));
    // The order goes back to the start page and reaches settings twice, once from share and once
    // from connect, so leaving a page and returning to it are both covered.
    for (const char* name : {"share", "settings", "connect", "settings"}) {
        ASSERT_TRUE(page.click(std::string(".nav-item[data-page=") + name + "]"));
        EXPECT_TRUE(page.wait_until("return !document.querySelector('.page[data-page=" +
                                    std::string(name) + "]').hidden;"));
        EXPECT_EQ(page.eval(menu_state), (json{{"items", {name}}, {"pages", {name}}}));
    }
    // The page writes the account domain that the back end builds addresses with.
    const std::string domain(velto_remote::account::ACCOUNT_DOMAIN);
    // The five places are read in one call, so a mismatch prints them side by side. The base
    // address must match default_base(), the two headings the domain followed by a word, and the
    // last two the domain after an at sign. A domain changed on one side only fails here.
    EXPECT_EQ(page.eval("return [DEFAULT_ACCOUNTS_BASE, "
                        "document.querySelector('#account-open small').textContent, "
                        "document.getElementById('account-title').textContent, "
                        "document.querySelector('.suffixed span').textContent, "
                        "document.getElementById('account-preview-address').textContent];"),
              (json{velto_remote::account::default_base(), domain + " hesabı", domain + " hesabı",
                    "@" + domain, "@" + domain}))
        << "the page and the build name different account servers";

    // The page loads only its own files, with no inline script or style.
    EXPECT_EQ(page.violations(), json::array());
}

TEST(PageSharing, StartOnlineApproveSessionAndStopFollowTheBackEnd) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    wait_listening(page);
    // Holding the reply keeps the call pending, so the state between the click and the answer can
    // be examined. The call's id is needed later to resolve it.
    page.hold("start_sharing");
    open_share_page(page);
    ASSERT_TRUE(page.click("#share-start"));
    const auto start = page.wait_call("start_sharing");
    ASSERT_TRUE(start);
    // With nothing stored and nothing typed, the start carries the default relay, view-only off
    // and an empty device name; the name is sent as an empty string and not left out.
    EXPECT_EQ(
        start->args,
        (json{{"relay", velto_test::kDefaultRelay}, {"viewOnly", false}, {"deviceName", ""}}));
    EXPECT_EQ(text(page, "share-status"), "Sunucuya bağlanılıyor…");
    EXPECT_FALSE(shown(page, "share-stop")) << "sharing shows as on before the back end said so";
    page.resolve(start->id, {{"ok", nullptr}});
    ASSERT_TRUE(page.wait_until("return !document.getElementById('share-stop').hidden;"));
    EXPECT_FALSE(shown(page, "share-start"));
    EXPECT_TRUE(shown(page, "share-dot"));
    // The view-only choice is sent as an argument of start_sharing, so the switch is locked while
    // sharing is on and released again after the stopped event.
    EXPECT_EQ(page.eval("return [document.getElementById('view-only').disabled, "
                        "document.getElementById('share-status').classList.contains('on')];"),
              (json{true, true}));
    EXPECT_EQ(text(page, "share-status"), "Sunucuya bağlanılıyor…") << "kept until the first event";

    page.emit("host-event", {{"kind", "online"}, {"id", "123 456 789"}});
    wait_text(page, "share-status",
              "Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin.");
    // The online event sets both the status and the ID, so after the wait for the status the ID
    // can be read without a wait of its own.
    EXPECT_EQ(text(page, "my-id"), "123 456 789");
    page.emit("host-event", {{"kind", "code"}, {"code", "ABCD-2345"}});
    wait_text(page, "my-code", "ABCD-2345");

    // A viewer typed the code: the approval question; a click on allow lets it in.
    page.answer_ok("answer_approval");
    page.emit("host-event", {{"kind", "ask"}});
    ASSERT_TRUE(page.wait_until("return document.getElementById('approve').open;"));
    EXPECT_EQ(text(page, "share-status"), "Biri bağlanmak istiyor.");
    ASSERT_TRUE(page.click("#allow"));
    const auto allowed = page.wait_call("answer_approval");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->args, (json{{"allow", true}}));
    // Read without waiting: by the time the answer is recorded, the click on the button must
    // already have closed the dialog.
    EXPECT_FALSE(dialog_open(page, "approve"));

    page.emit("host-event", {{"kind", "started"}, {"password", false}});
    wait_text(page, "share-status", "Oturum açık: ekranınız paylaşılıyor.");
    EXPECT_TRUE(shown(page, "session-end"));

    // The viewer asks for control; Escape refuses it.
    page.answer_ok("answer_permission");
    page.emit("host-event", {{"kind", "askPermission"}, {"permission", "control"}});
    ASSERT_TRUE(page.wait_until("return document.getElementById('permission-ask').open;"));
    EXPECT_EQ(text(page, "permission-ask-kind"), "Klavye ve fare kontrolü");
    EXPECT_EQ(text(page, "share-status"), "Bağlı kişi ek yetki istiyor.");
    ASSERT_TRUE(page.key(keys::kEscape));
    const auto refused = page.wait_call("answer_permission");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->args, (json{{"allow", false}}));
    // With Escape the answer may be recorded before the browser has finished closing the dialog,
    // so the close is waited for here, unlike after the click on allow.
    EXPECT_TRUE(page.wait_until("return !document.getElementById('permission-ask').open;"));

    // Ending the session only asks; the page changes when the event comes.
    page.answer_ok("end_session");
    ASSERT_TRUE(page.click("#session-end"));
    ASSERT_TRUE(page.wait_call("end_session"));
    EXPECT_TRUE(shown(page, "session-end"));
    page.emit("host-event", {{"kind", "ended"}, {"reason", "closed by viewer"}});
    wait_text(page, "share-status", "Oturum bitti. Kod yenilendi.");
    EXPECT_FALSE(shown(page, "session-end"));
    // The end of a session does not end sharing: the ID stays for the next viewer. It goes back to
    // the dash only with the stopped event further down.
    EXPECT_EQ(text(page, "my-id"), "123 456 789");

    page.answer_ok("stop_sharing");
    ASSERT_TRUE(page.click("#share-stop"));
    ASSERT_TRUE(page.wait_call("stop_sharing"));
    EXPECT_TRUE(shown(page, "share-stop")) << "stopped before the back end said so";
    page.emit("host-event", {{"kind", "stopped"}});
    wait_text(page, "share-status", "Paylaşım kapalı.");
    EXPECT_EQ(text(page, "my-id"), "—");
    EXPECT_EQ(text(page, "my-code"), "—");
    EXPECT_TRUE(shown(page, "share-start"));
    EXPECT_FALSE(shown(page, "share-stop"));
    EXPECT_FALSE(shown(page, "share-dot"));
    EXPECT_EQ(page.eval("return [document.getElementById('view-only').disabled, "
                        "document.getElementById('share-status').classList.contains('on')];"),
              (json{false, false}));
    // One click gave one call over the whole run; none of the events or answers in between started
    // sharing again.
    EXPECT_EQ(page.calls("start_sharing").size(), 1u);
}

// Goes through the ways to answer that the session test above leaves out. Together they cover
// allow, deny and Escape for both questions.
TEST(PageSharing, QuestionsAreAnsweredOncePerButtonOrEscape) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    wait_listening(page);
    page.answer_ok("answer_approval");
    page.answer_ok("answer_permission");
    struct Case {
        const char* kind;
        const char* dialog;
        const char* button;  // nullptr: Escape
        const char* command;
        bool allow;
    };
    // The rows share one page, so each question must be fully closed before the next row raises
    // its own. The two kinds alternate in pairs, which also shows that a question can be asked
    // again after it was refused.
    const Case cases[] = {
        {"ask", "approve", "#deny", "answer_approval", false},
        {"ask", "approve", nullptr, "answer_approval", false},
        {"askPermission", "permission-ask", "#permission-allow", "answer_permission", true},
        {"askPermission", "permission-ask", "#permission-deny", "answer_permission", false},
    };
    // calls and wait_call count from the start of the page, so the expected totals are carried
    // across the rows. The second row waits for approval 2, and the third for permission 1.
    std::size_t approvals = 0;
    std::size_t permissions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + (c.button ? c.button : "Escape"));
        // One payload serves both kinds of question. The permission field names what is asked for
        // in the askPermission rows, and its text is checked after the loop.
        page.emit("host-event", {{"kind", c.kind}, {"permission", "elevated"}});
        ASSERT_TRUE(page.wait_until("return document.getElementById('" + std::string(c.dialog) +
                                    "').open;"));
        if (c.button != nullptr) {
            ASSERT_TRUE(page.click(c.button));
        } else {
            ASSERT_TRUE(page.key(keys::kEscape));
        }
        // The increment comes before the wait, so the wait is for this row's answer; with the old
        // total it would be met at once by the answer of an earlier row.
        const std::size_t count =
            std::string(c.command) == "answer_approval" ? ++approvals : ++permissions;
        const auto call = page.wait_call(c.command, count);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->args, (json{{"allow", c.allow}}));
        EXPECT_TRUE(page.wait_until("return !document.getElementById('" + std::string(c.dialog) +
                                    "').open;"));
    }
    // A call that must not come gives nothing to wait for, so a short pause leaves time for a late
    // second answer, such as one sent from the dialog's close event after a button had already
    // answered.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(page.calls("answer_approval").size(), approvals) << "an answer was sent twice";
    EXPECT_EQ(page.calls("answer_permission").size(), permissions) << "an answer was sent twice";
    EXPECT_EQ(text(page, "permission-ask-kind"), "Yönetici yetkisi");

    // The end of a session closes an open permission question unanswered, but
    // leaves the approval question to the user.
    page.emit("host-event", {{"kind", "askPermission"}, {"permission", "control"}});
    ASSERT_TRUE(page.wait_until("return document.getElementById('permission-ask').open;"));
    page.emit("host-event", {{"kind", "ended"}});
    ASSERT_TRUE(page.wait_until("return !document.getElementById('permission-ask').open;"));
    page.emit("host-event", {{"kind", "ask"}});
    ASSERT_TRUE(page.wait_until("return document.getElementById('approve').open;"));
    page.emit("host-event", {{"kind", "ended"}});
    // The new status proves that the ended event was handled. Without this wait the check that the
    // approval dialog is still open could pass just because the event had not arrived yet.
    wait_text(page, "share-status", "Oturum bitti. Kod yenilendi.");
    EXPECT_TRUE(dialog_open(page, "approve"));
    // The totals from the loop still hold, so closing the permission question through the event
    // sent no refusal on the user's behalf.
    EXPECT_EQ(page.calls("answer_permission").size(), permissions);
    EXPECT_EQ(page.calls("answer_approval").size(), approvals);
}

TEST(PageSharing, EachHostEventSetsItsStatusText) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    wait_listening(page);
    // An empty status marks a payload that must leave the status line alone; the loop then takes
    // the branch with the sentinel code.
    struct Case {
        json payload;
        std::string status;  // what the status line reads afterwards
    };
    // constructor and toString are names that every plain JavaScript object inherits, so a page
    // that looked up the kind in such an object without care would find a function instead of
    // nothing. The row with an empty error keeps the brackets, and the last row has no kind at
    // all.
    const std::vector<Case> cases = {
        {{{"kind", "offline"}, {"error", "connection refused"}},
         "Sunucuya ulaşılamıyor, yeniden deneniyor (connection refused)."},
        {{{"kind", "offline"}, {"error", ""}}, "Sunucuya ulaşılamıyor, yeniden deneniyor ()."},
        {{{"kind", "wrongCode"}}, "Biri yanlış kod denedi."},
        {{{"kind", "wrongPassword"}}, "Biri yanlış parola denedi."},
        {{{"kind", "lockedOut"}}, "Çok fazla yanlış kod denendi. Paylaşım durduruldu."},
        {{{"kind", "started"}, {"password", true}},
         "Oturum açık (kalıcı parola ile): ekranınız paylaşılıyor."},
        {{{"kind", "account"}, {"state", "disabled"}},
         "Bu sunucuda hesap özellikleri kapalı; bilgisayar “Bilgisayarlarım” listesine "
         "eklenmedi."},
        {{{"kind", "account"}, {"state", "rejected"}},
         "Sunucu hesap doğrulamasını kabul etmedi; yenileniyor."},
        {{{"kind", "passwordLockedOut"}},
         "Çok fazla yanlış parola denendi. Parolayla erişim kapatıldı (kod çalışmaya devam "
         "ediyor)."},
        // Neither these nor a kind the page does not know change the status line.
        {{{"kind", "code"}, {"code", "WXYZ-6789"}}, ""},
        {{{"kind", "account"}, {"state", "unbound"}}, ""},
        {{{"kind", "account"}, {"state", "bound"}}, ""},
        {{{"kind", "reboot"}}, ""},
        {{{"kind", "constructor"}}, ""},
        {{{"kind", "toString"}}, ""},
        {{{"error", "no kind"}}, ""},
    };
    // Numbering the codes makes each one new. With a fixed code, the wait after the second silent
    // event would be met by the text left from the first.
    int sentinel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        // Overwrites the status before each event, so a matching text must come from this event
        // and not from an earlier row, and an untouched line is recognised by still reading x.
        page.eval("document.getElementById('share-status').textContent = 'x';");
        page.emit("host-event", c.payload);
        if (!c.status.empty()) {
            wait_text(page, "share-status", c.status);
            continue;
        }
        // Events are handled in order: once the next code shows, this one was handled.
        const std::string code = "SENT-" + std::to_string(++sentinel);
        page.emit("host-event", {{"kind", "code"}, {"code", code}});
        wait_text(page, "my-code", code);
        EXPECT_EQ(text(page, "share-status"), "x");
    }
    // The seven silent rows leave SENT-7 on show, so the wait for this code cannot be met by the
    // same code sent earlier in the table. No row after passwordLockedOut may have replaced the
    // password status, which is read next.
    page.emit("host-event", {{"kind", "code"}, {"code", "WXYZ-6789"}});
    wait_text(page, "my-code", "WXYZ-6789");
    // The password lock-out also shows in Settings, with its way back.
    EXPECT_EQ(text(page, "password-status"),
              "Çok fazla yanlış parola denendi; parolayla erişim kapatıldı. Ayarlar'dan yeniden "
              "açabilirsiniz.");
    // The settings page is never opened in this test, so the hidden attribute is read; shown would
    // be false either way.
    EXPECT_EQ(page.eval("return document.getElementById('password-reenable').hidden;"), false);
}

// Runs two failures in a row on one page, which shows that the first one leaves the start button
// usable.
TEST(PageSharing, AFailedStartShowsTheBackEndsTextAndStaysOff) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    open_share_page(page);
    // Before the back end has the command at all, the page says so and stays usable.
    ASSERT_TRUE(page.click("#share-start"));
    wait_text(page, "share-status", "command start_sharing not found");
    page.answer_err("start_sharing", "Cihaz anahtarı bozuk.");
    ASSERT_TRUE(page.click("#share-start"));
    // The click without a scripted reply was recorded as a call too, so the one answered with the
    // error text is the second.
    ASSERT_TRUE(page.wait_call("start_sharing", 2));
    wait_text(page, "share-status", "Cihaz anahtarı bozuk.");
    EXPECT_TRUE(shown(page, "share-start"));
    EXPECT_FALSE(shown(page, "share-stop"));
    EXPECT_FALSE(shown(page, "share-dot"));
}

TEST(PageSharing, ViewOnlyDeviceNameAndStoredRelayGoWithTheStart) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    // The value is written after the page is ready, so the start can only send it if the page
    // reads the relay when the button is pressed and not once at load.
    page.eval("localStorage.setItem('relay', '127.0.0.1:40123');");
    page.answer_ok("start_sharing");
    ASSERT_TRUE(page.click(".nav-item[data-page=settings]"));
    // One space in front and two behind must reach the back end unchanged: the page does not trim
    // the name.
    ASSERT_TRUE(page.type_into("#device-name", " Ofis  "));
    open_share_page(page);
    // The click goes to the drawn track of the switch. Waiting for the checkbox state makes sure
    // the click has taken effect before the start reads it.
    ASSERT_TRUE(page.click(".switch .track"));
    ASSERT_TRUE(page.wait_until("return document.getElementById('view-only').checked;"));
    ASSERT_TRUE(page.click("#share-start"));
    const auto start = page.wait_call("start_sharing");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->args,
              (json{{"relay", "127.0.0.1:40123"}, {"viewOnly", true}, {"deviceName", " Ofis  "}}));
}

// The dash shown before sharing is a placeholder and must not be copied; the button's tooltip is
// the visible sign of whether a copy took place.
TEST(PageCopy, CopiesOnlyARealValueAndTheTooltipComesBack) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    wait_listening(page);
    open_share_page(page);
    const std::string title = "return document.querySelector('[data-copy=my-id]').title;";
    ASSERT_TRUE(page.click("[data-copy=my-id]"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page.eval(title), "Kopyala") << "copied the placeholder";

    page.emit("host-event", {{"kind", "online"}, {"id", "123 456 789"}});
    wait_text(page, "my-id", "123 456 789");
    ASSERT_TRUE(page.click("[data-copy=my-id]"));
    // Waits for the changed tooltip before the clipboard is read, since writing to it is
    // asynchronous and an earlier read could return the old content.
    ASSERT_TRUE(page.wait_until(
        "return document.querySelector('[data-copy=my-id]').title === 'Kopyalandı';"));
    EXPECT_EQ(page.eval("return await navigator.clipboard.readText();"), "123 456 789");
    ASSERT_TRUE(
        page.wait_until("return document.querySelector('[data-copy=my-id]').title === 'Kopyala';"));
}

// Texts from the relay, the other computer or the back end, and a device
// name, that hold markup and script: each shows as the very text, creates no
// element and runs nothing.
TEST(PageHostileText, StaysTextAndRunsNothing) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    wait_listening(page);
    // The parts catch different mistakes. A script element inserted through innerHTML does not
    // run, but the error handler of an image that fails to load does; the closing script tag would
    // end an inline script early; and the plain b element reveals parsed markup even when no
    // script runs.
    const std::string hostile =
        "<img src=x onerror=\"window.__pwned=1\"></script><script>window.__pwned=2</script>"
        "<b>x</b>";
    // The page has script elements of its own, so the count is compared with its value before the
    // first hostile text instead of with zero.
    const std::string count = "return document.querySelectorAll('img, b, script').length;";
    const json before = page.eval(count);

    open_share_page(page);
    page.answer_err("start_sharing", hostile);
    ASSERT_TRUE(page.click("#share-start"));
    wait_text(page, "share-status", hostile);

    page.emit("host-event", {{"kind", "offline"}, {"error", hostile}});
    wait_text(page, "share-status", "Sunucuya ulaşılamıyor, yeniden deneniyor (" + hostile + ").");
    page.emit("host-event", {{"kind", "online"}, {"id", hostile}});
    wait_text(page, "my-id", hostile);
    page.emit("host-event", {{"kind", "code"}, {"code", hostile}});
    wait_text(page, "my-code", hostile);
    // A permission name the page does not know is shown as it came, so this field also carries
    // outside text into a dialog.
    page.emit("host-event", {{"kind", "askPermission"}, {"permission", hostile}});
    wait_text(page, "permission-ask-kind", hostile);
    // The rest of the page is inert while a modal dialog is open, so the click on the settings
    // entry below needs it closed. Closing it from script is enough here, as the answer is not
    // under test.
    page.eval("document.getElementById('permission-ask').close();");

    page.answer_err("set_password", hostile);
    ASSERT_TRUE(page.click(".nav-item[data-page=settings]"));
    // Both password fields are empty and therefore equal, so the repeat check passes and the call
    // goes out, which brings the hostile error text back.
    ASSERT_TRUE(page.click("#password-save"));
    wait_text(page, "password-status", hostile);

    // Typed by a person as this computer's name: sent as typed.
    const std::string typed = "<img src=x onerror=alert(1)></script>";
    ASSERT_TRUE(page.type_into("#device-name", typed));
    page.answer_ok("start_sharing");
    open_share_page(page);
    ASSERT_TRUE(page.click("#share-start"));
    const auto start = page.wait_call("start_sharing", 2);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->args["deviceName"], typed);

    // An image's error handler fires some time after the element is made, so the page is left to
    // settle before the checks that nothing happened.
    page.settle();
    EXPECT_EQ(page.eval(count), before) << "an element was made from a text";
    EXPECT_EQ(page.eval("return window.__pwned === undefined;"), true) << "a script ran";
    // The content policy could block an inline handler and leave the marker unset even though the
    // markup was parsed. An empty violation list rules that out, so the three checks are needed
    // together.
    EXPECT_EQ(page.violations(), json::array()) << "markup was parsed and blocked by the policy";
}

TEST(PagePassword, SaveChecksTheRepeatShowsErrorsAndRefreshesTheStatus) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    ASSERT_TRUE(page.click(".nav-item[data-page=settings]"));
    page.answer_ok("password_status", false);
    // Clears both fields from script before typing, because a failed save leaves its text in them
    // and the next attempt must hold just the new text.
    const auto fill = [&](const std::string& first, const std::string& second) {
        page.eval(
            "document.getElementById('password-new').value = '';"
            "document.getElementById('password-repeat').value = '';");
        EXPECT_TRUE(page.type_into("#password-new", first));
        EXPECT_TRUE(page.type_into("#password-repeat", second));
    };

    fill("correct horse", "correct hose");
    ASSERT_TRUE(page.click("#password-save"));
    wait_text(page, "password-status", "İki parola aynı değil.");
    // The mismatch is found in the page itself, so neither password leaves it.
    EXPECT_TRUE(page.calls("set_password").empty());

    page.answer_err("set_password", "Parola en az 8 karakter olmalı.");
    fill("short", "short");
    ASSERT_TRUE(page.click("#password-save"));
    wait_text(page, "password-status", "Parola en az 8 karakter olmalı.");
    // A refused password stays in the field for correction. The length rule belongs to the back
    // end: the page sends the 5 characters of short and shows the answer that asks for 8.
    EXPECT_EQ(page.eval("return document.getElementById('password-new').value;"), "short");
    EXPECT_EQ(page.wait_call("set_password")->args, (json{{"password", "short"}}));

    // While the derivation runs, further clicks send nothing.
    page.hold("set_password");
    fill("correct horse", "correct horse");
    ASSERT_TRUE(page.click("#password-save"));
    const auto held = page.wait_call("set_password", 2);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->args, (json{{"password", "correct horse"}}));
    ASSERT_TRUE(page.click("#password-save"));
    // Repeats the attempt through the element's click method, so the guard has to hold for a click
    // from script as well as for the pointer.
    page.eval("document.getElementById('password-save').click();");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page.calls("set_password").size(), 2u) << "a second call while the first ran";
    // The page asks for the status again after a save, so the new answer must be scripted before
    // the held call is resolved. In the other order the refresh could still read false and keep
    // the label and the remove button of the unset state.
    page.answer_ok("password_status", true);
    page.resolve(held->id, {{"ok", nullptr}});
    wait_text(page, "password-status", "Parola kaydedildi.");
    EXPECT_EQ(page.eval("return [document.getElementById('password-new').value, "
                        "document.getElementById('password-repeat').value];"),
              (json{"", ""}));
    // The label and the remove button follow the refreshed status: true gives the wording for
    // changing a password and shows the button, false brings back the wording for saving and hides
    // it.
    EXPECT_EQ(text(page, "password-save"), "Parolayı değiştir");
    EXPECT_TRUE(shown(page, "password-clear"));
    EXPECT_EQ(page.eval("return document.getElementById('password-save').disabled;"), false);

    // The failed removal comes first, and its text must show in the status line. The later answers
    // for the same commands then replace the earlier ones, so the second click succeeds and the
    // refresh reports that no password is set.
    page.answer_err("clear_password", "Anahtar zincirine ulaşılamıyor.");
    ASSERT_TRUE(page.click("#password-clear"));
    wait_text(page, "password-status", "Anahtar zincirine ulaşılamıyor.");
    page.answer_ok("clear_password");
    page.answer_ok("password_status", false);
    ASSERT_TRUE(page.click("#password-clear"));
    wait_text(page, "password-status", "Parola kaldırıldı: parolayla bağlanılamaz.");
    EXPECT_FALSE(shown(page, "password-clear"));
    EXPECT_EQ(text(page, "password-save"), "Parolayı kaydet");
}

TEST(PagePassword, LockOutOffersReenableUntilItSucceeds) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    wait_listening(page);
    // The password still exists during a lock-out, so the status answer is true throughout. That
    // answer supplies the text expected once the re-enable succeeds, while opening the settings
    // page must not let it replace the lock-out text.
    page.answer_ok("password_status", true);
    page.emit("host-event", {{"kind", "passwordLockedOut"}});
    ASSERT_TRUE(page.click(".nav-item[data-page=settings]"));
    wait_text(page, "password-status",
              "Çok fazla yanlış parola denendi; parolayla erişim kapatıldı. Ayarlar'dan yeniden "
              "açabilirsiniz.");
    ASSERT_TRUE(shown(page, "password-reenable"));

    page.answer_err("reenable_password", "iç hata");
    ASSERT_TRUE(page.click("#password-reenable"));
    ASSERT_TRUE(page.wait_call("reenable_password"));
    // The button is already visible, so waiting for it would prove nothing. The pause gives the
    // page time to handle the error before the check that the button stayed.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(shown(page, "password-reenable")) << "hidden after a failed re-enable";

    page.answer_ok("reenable_password");
    ASSERT_TRUE(page.click("#password-reenable"));
    wait_text(page, "password-status",
              "Kalıcı parola ayarlı: parolayla gelen bağlantılar onay sormadan kabul edilir.");
    EXPECT_FALSE(shown(page, "password-reenable"));
}

TEST(PageStorage, DefaultsRoundTripsAndAFailingStorage) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    struct Case {
        const char* key;
        const char* fallback;
    };
    // The table keeps a plain pointer into this string, so the string must be a named variable
    // that outlives the table; a pointer into a temporary would dangle.
    const std::string accounts_base = velto_remote::account::default_base();
    const Case cases[] = {{"relay", velto_test::kDefaultRelay},
                          {"accountsBase", accounts_base.c_str()},
                          {"deviceName", ""}};
    // Takes each key through absent, empty and set. For relay that reads the default, the default
    // again, then the stored text. For deviceName the fallback is itself empty, so its first two
    // steps look alike.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string key = quoted(c.key);
        const std::string fallback = quoted(c.fallback);
        EXPECT_EQ(page.eval("return stored(" + key + ", " + fallback + ");"), c.fallback);
        page.eval("store(" + key + ", '');");
        EXPECT_EQ(page.eval("return stored(" + key + ", " + fallback + ");"), c.fallback)
            << "an empty value counts as absent";
        // The letter outside ASCII checks that text passes unchanged through the script, the
        // storage and the JSON result.
        page.eval("store(" + key + ", 'Değer ' + " + key + ");");
        EXPECT_EQ(page.eval("return stored(" + key + ", " + fallback + ");"),
                  std::string("Değer ") + c.key);
    }
    EXPECT_EQ(page.eval("return relay();"), "Değer relay");

    // Kept across a reload of the page.
    page.eval("window.__before = true; setTimeout(() => location.reload(), 0);");
    ASSERT_TRUE(
        page.wait_until("return window.__before === undefined && "
                        "document.readyState === 'complete' && "
                        "typeof stored === 'function';"));
    for (const Case& c : cases) {
        // The fallback differs from the stored values, so a value lost in the reload reads as none
        // and cannot pass.
        EXPECT_EQ(page.eval("return stored(" + quoted(c.key) + ", 'none');"),
                  std::string("Değer ") + c.key);
    }

    // A storage that throws reads as absent and drops writes without stopping the page.
    EXPECT_EQ(page.eval("Storage.prototype.getItem = () => { throw new Error('denied'); };"
                        "Storage.prototype.setItem = () => { throw new Error('denied'); };"
                        "store('relay', 'x');"
                        "return [stored('relay', 'fallback'), relay()];"),
              (json{"fallback", velto_test::kDefaultRelay}));
}

// Screenshots of every screen in both schemes, each checked for the colours
// that make it: the window background, side bar, cards and accent, the ok
// colour of the sharing dot and status, and the dialog surfaces.
struct Scheme {
    // Becomes part of both the screenshot's file name and the test's name, so it must be unique
    // and keep to characters that GoogleTest accepts there.
    const char* name;
    bool dark;
    std::uint32_t bg, sidebar, card, accent, ok;
};

class PageScreens : public testing::TestWithParam<Scheme> {};

TEST_P(PageScreens, EachScreenShowsItsColours) {
    const Scheme scheme = GetParam();
    PageDriver page({.dark = scheme.dark, .env = {}});
    ASSERT_TRUE(page.ready());
    wait_listening(page);
    // Confirms that the chosen scheme reached the page before colours are counted; otherwise a
    // setup problem would look like a series of wrong colours.
    EXPECT_EQ(page.eval("return matchMedia('(prefers-color-scheme: dark)').matches;"), scheme.dark);
    // Saves the picture and returns its pixels, so the checks look at the very image that is
    // stored. The dark run of share-off gives page-share-off-dark.
    const auto shot = [&](const std::string& screen) {
        return page.save(kOutput, std::string("page-") + screen + "-" + scheme.name);
    };
    // The counts are lower bounds, which leaves room for changes in text and layout. The trace
    // names the screen, since a failure inside this shared lambda would otherwise point to the
    // same line for each of them.
    const auto base = [&](const std::vector<std::uint8_t>& rgb, const std::string& screen) {
        SCOPED_TRACE(screen);
        EXPECT_GT(count_rgb(rgb, scheme.bg), 50000u) << "window background";
        EXPECT_GT(count_rgb(rgb, scheme.sidebar), 50000u) << "side bar";
        EXPECT_GT(count_rgb(rgb, scheme.card), 10000u) << "cards";
        EXPECT_GT(count_rgb(rgb, scheme.accent), 50u) << "accent";
    };

    base(shot("connect"), "connect");
    open_share_page(page);
    const auto off = shot("share-off");
    base(off, "share-off");
    // Zero pixels while sharing is off makes the later count meaningful: the ok colour seen when
    // online can only come from what sharing adds to the page.
    EXPECT_EQ(count_rgb(off, scheme.ok), 0u) << "ok colour while sharing is off";

    start_and_go_online(page);
    wait_text(page, "share-status",
              "Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin.");
    const auto online = shot("share-online");
    base(online, "share-online");
    EXPECT_GT(count_rgb(online, scheme.ok), 20u) << "sharing dot and status dot";

    page.emit("host-event", {{"kind", "started"}, {"password", false}});
    wait_text(page, "share-status", "Oturum açık: ekranınız paylaşılıyor.");
    base(shot("share-viewer"), "share-viewer");

    page.emit("host-event", {{"kind", "ask"}});
    ASSERT_TRUE(page.wait_until("return document.getElementById('approve').open;"));
    // Dialog shots skip the base check, because the backdrop of a modal dialog can tint the page
    // behind it; only the colours of the dialog itself are counted.
    const auto approve = shot("dialog-approve");
    EXPECT_GT(count_rgb(approve, scheme.card), 20000u) << "dialog surface";
    EXPECT_GT(count_rgb(approve, scheme.accent), 500u) << "primary button";
    // Closed from script without an answer, since only the look matters here. An open modal dialog
    // would also block the later click on the settings entry.
    page.eval("document.getElementById('approve').close();");

    page.emit("host-event", {{"kind", "askPermission"}, {"permission", "control"}});
    ASSERT_TRUE(page.wait_until("return document.getElementById('permission-ask').open;"));
    EXPECT_GT(count_rgb(shot("dialog-permission"), scheme.card), 20000u);
    page.eval("document.getElementById('permission-ask').close();");

    ASSERT_TRUE(page.click(".nav-item[data-page=settings]"));
    base(shot("settings"), "settings");

    // The dialogs and the viewer that later sections drive, opened directly.
    page.eval("document.getElementById('rename').showModal();");
    EXPECT_GT(count_rgb(shot("dialog-rename"), scheme.card), 20000u);
    page.eval("document.getElementById('rename').close();");
    // The sign-up fields are hidden by default, so they are revealed first to capture the dialog
    // at its fullest. Its larger surface is also why the limit is 40000 here and 20000 for the
    // other dialogs.
    page.eval(
        "document.getElementById('sign-up-fields').hidden = false;"
        "document.getElementById('account-dialog').showModal();");
    EXPECT_GT(count_rgb(shot("dialog-account"), scheme.card), 40000u);
    page.eval("document.getElementById('account-dialog').close();");
    // Swaps the home view for the viewer and does not swap back, so this has to remain the last
    // screen of the test.
    page.eval(
        "document.getElementById('home').hidden = true;"
        "document.getElementById('viewer').hidden = false;");
    const auto viewer = shot("viewer");
    // The colour is written here and not taken from the scheme because the viewer has the same
    // background in light and dark.
    EXPECT_GT(count_rgb(viewer, 0x0b0b0f), 500000u) << "viewer background";
    EXPECT_EQ(page.violations(), json::array());
}

// Runs the test once per scheme. Colours are written as 0xRRGGBB in the field order bg, sidebar,
// card, accent, ok. The lambda replaces the default index in the test name, so the cases end in
// light and dark instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Schemes, PageScreens,
    testing::Values(Scheme{"light", false, 0xf5f5f8, 0xececf2, 0xffffff, 0x6d5dfc, 0x1fa463},
                    Scheme{"dark", true, 0x17171d, 0x1e1e26, 0x222230, 0x8f82ff, 0x3ccf82}),
    [](const testing::TestParamInfo<Scheme>& info) { return std::string(info.param.name); });

}  // namespace
