// The page's account script in the real window, driven with the real pointer and keyboard
// against a scripted back end: the status shown at load, the sign-in and sign-up dialog, the
// account's computer list, sign-out (also when it fails), the device name, and every text from
// the account server or another computer shown as text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/account/domain.hpp"
#include "tests/app/page_driver.hpp"
#include "tests/app/page_text.hpp"

namespace {

using velto_test::quoted;
using velto_test::shown;
using velto_test::text;
using velto_test::wait_text;

using nlohmann::json;
using velto_test::PageDriver;
namespace keys = velto_test::keys;

// Held as a std::string so that the tests can build addresses and the https base with plain +.
const std::string kDomain(velto_remote::account::ACCOUNT_DOMAIN);
// Markup used as a name, an address and an error text. Were the page to insert it as HTML, an img
// element would appear, its load would fail and onerror would set window.__owned. The tests
// therefore look for both the flag and the element.
const std::string kHostile = "<img src=x onerror=\"window.__owned=1\">";
const std::string kPassword = "on bes karakterli parola";

// eval hands back a JSON value, so comparing with true makes anything but a JSON true count as
// closed.
bool dialog_open(PageDriver& page) {
    return page.eval("return document.getElementById('account-dialog').open;") == true;
}

// Loads the page again, so that its start-up calls meet the answers scripted so far.
void reload(PageDriver& page) {
    // The marker lives on the old window object and disappears with it, which is how the wait
    // below tells the new document from the old one. The zero timeout lets this script return its
    // result before the navigation starts.
    page.eval("window.__before = true; setTimeout(() => location.reload(), 0);");
    // A complete document is not enough: renderMine must exist too, so that the page's script has
    // defined its functions before a test evaluates anything against them. A failed ASSERT leaves
    // just this helper, and the calling test goes on.
    ASSERT_TRUE(
        page.wait_until("return window.__before === undefined && "
                        "document.readyState === 'complete' && "
                        "typeof renderMine === 'function';"));
}

// The rows of "Bilgisayarlarım": title, detail and tooltip of each.
json mine_rows(PageDriver& page) {
    // Beyond the three texts, each row carries its number of buttons and the class of its online
    // dot, so one comparison also covers extra buttons and the online mark. A row without a pick
    // button makes the script throw instead of giving a shorter list.
    return page.eval(
        "return [...document.querySelectorAll('#mine li')].map((li) => {"
        "  const pick = li.querySelector('button.pick');"
        "  return [pick.querySelector('.title').textContent, "
        "pick.querySelector('small').textContent,"
        "          pick.title, li.querySelectorAll('button').length,"
        "          pick.querySelector('.online-dot').className];"
        "});");
}

// The account record as account_status and account_sign_in answer it. The offline member is added
// just when asked for: signed_in("ayse", true) holds the address ayse@ plus the domain, signedIn,
// username and offline, while signed_in("ayse") has no offline member at all.
json signed_in(const std::string& name, bool offline = false) {
    json record = {{"address", name + "@" + kDomain}, {"signedIn", true}, {"username", name}};
    if (offline) record["offline"] = true;
    return record;
}

// One window serves all cases. Each case scripts a new status answer, reloads so that the start-up
// code meets it, and then compares the chip, the notice and the list block with the expected
// state.
TEST(AccountPage, TheStatusAtLoadShowsTheChipTheNoticeAndTheAccountsComputers) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    // Without an answer to the status check the page is signed out and asks for no list.
    EXPECT_TRUE(shown(page, "account-open"));
    EXPECT_FALSE(shown(page, "account-signed"));
    EXPECT_FALSE(shown(page, "mine-block"));
    EXPECT_TRUE(page.calls("account_devices").empty());

    struct Case {
        std::string name;
        json status;
        bool signed_in;
        std::string address;
        std::string notice;
    };
    // The offline case still counts as signed in: the address stays and gets a suffix. The ended
    // session has no address, and its notice is expected in connect-error, the same line that
    // later shows sign-out errors.
    const Case cases[] = {
        {"signed in", signed_in("ayse"), true, "ayse@" + kDomain, ""},
        {"offline", signed_in("ayse", true), true,
         "ayse@" + kDomain + " (hesap sunucusuna ulaşılamıyor)", ""},
        {"ended by the server",
         {{"signedIn", false}, {"notice", "Oturumunuzun süresi doldu. Yeniden giriş yapın."}},
         false,
         "",
         "Oturumunuzun süresi doldu. Yeniden giriş yapın."},
        {"hostile address", {{"signedIn", true}, {"address", kHostile}}, true, kHostile, ""},
    };
    // An empty list is a successful answer, so the signed-in cases end at the text for an account
    // without computers.
    page.answer_ok("account_devices", json::array());
    for (const auto& c : cases) {
        page.answer_ok("account_status", c.status);
        // The driver's call log carries on across reloads, so the count before this reload is the
        // base: a signed-in case waits for one call more, a signed-out case expects the same
        // number.
        const auto lists = page.calls("account_devices").size();
        reload(page);
        // This waits for any status answer, not for a sign-in: the ended session passes it too,
        // because its record is a different object from SIGNED_OUT. Without it the signed-out
        // checks could pass on the page's initial state.
        ASSERT_TRUE(page.wait_until("return account !== SIGNED_OUT;")) << c.name;
        wait_text(page, "account-address", c.address);
        EXPECT_EQ(shown(page, "account-signed"), c.signed_in) << c.name;
        EXPECT_EQ(shown(page, "account-open"), !c.signed_in) << c.name;
        EXPECT_EQ(text(page, "connect-error"), c.notice) << c.name;
        EXPECT_EQ(shown(page, "mine-block"), c.signed_in) << c.name;
        if (c.signed_in) {
            ASSERT_TRUE(page.wait_call("account_devices", lists + 1)) << c.name;
            wait_text(page, "mine-status",
                      "Henüz bilgisayar yok. Bir bilgisayarda giriş yapıp paylaşımı başlatınca "
                      "burada görünür.");
        } else {
            // A call that must not happen cannot be waited for, so the count is compared after the
            // status answer has already been shown.
            EXPECT_EQ(page.calls("account_devices").size(), lists) << c.name;
        }
    }
    // A reload gives a fresh window object, so this sees just the last document loaded. It works
    // because the markup address is the last case; a case added after it would leave this check
    // looking at the wrong page.
    EXPECT_EQ(page.eval("return window.__owned === undefined && "
                        "document.querySelector('#account-address img') === null;"),
              true);
    EXPECT_EQ(page.violations(), json::array());
}

// A single list of three computers is drawn, picked from, refreshed and finally replaced by an
// error. The call counts build on each other, so the order of the steps matters.
TEST(AccountPage, TheAccountsComputersFillTheIdAndMarkThisComputer) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    // The items cover an online computer, an offline one whose name is markup, and one with an
    // empty name, whose row is expected to use the ID as its title.
    const json items = json::array(
        {{{"display", "123 456 789"}, {"id", 123456789}, {"name", "Masa"}, {"online", true}},
         {{"display", "987 654 321"}, {"id", 987654321}, {"name", kHostile}, {"online", false}},
         {{"display", "555 444 333"}, {"id", 555444333}, {"name", ""}, {"online", true}}});
    // The answers have to be in place before the reload, because the status and list calls are
    // made while the page starts.
    page.answer_ok("account_status", signed_in("ayse"));
    page.answer_ok("account_devices", items);
    page.answer_ok("start_sharing");
    page.answer_ok("set_device_name");
    reload(page);
    ASSERT_TRUE(page.wait_call("account_devices"));
    // The JSON library turns a list of pairs that begin with a string into an object, so this is
    // an object with the one member relay.
    EXPECT_EQ(page.calls("account_devices").back().args,
              (json{{"relay", velto_test::kDefaultRelay}}));
    wait_text(page, "mine-status",
              "Aynı hesapta olmak bağlantıyı açmaz: kod ya da kalıcı parola yine gerekir.");
    // Each inner list has five elements and so stays an array, in the order mine_rows builds it.
    // The 1 is the button count: a row offers the pick button and nothing else.
    EXPECT_EQ(
        mine_rows(page),
        (json{{"Masa", "123 456 789 · çevrim içi", "ID'yi doldur", 1, "online-dot on"},
              {kHostile, "987 654 321 · çevrim dışı", "ID'yi doldur", 1, "online-dot"},
              {"555 444 333", "555 444 333 · çevrim içi", "ID'yi doldur", 1, "online-dot on"}}));
    // The second row was drawn from the markup name, so an element or a set flag here would mean
    // the name had been parsed as HTML.
    EXPECT_EQ(page.eval("return window.__owned === undefined && "
                        "document.querySelector('#mine img') === null;"),
              true);

    // A click fills the ID and moves to the secret; it never connects by itself.
    ASSERT_TRUE(page.click("#mine li:nth-child(2) button.pick"));
    // The picked row is the offline one, so being offline does not stop a pick. The field receives
    // the grouped form with spaces, and the focus lands on the secret, the one thing still
    // missing.
    ASSERT_TRUE(
        page.wait_until("return document.getElementById('remote-id').value === "
                        "'987 654 321' && document.activeElement.id === 'remote-secret';"));
    EXPECT_TRUE(page.calls("connect").empty());

    // While this computer is shared as 123 456 789, its row says so; the refresh button redraws.
    page.eval("document.getElementById('my-id').textContent = '123 456 789'; return null;");
    // Base for the rest of the test: the refreshes below are awaited as lists + 1, + 2 and + 3.
    // The ID on the page was set by hand, in the same grouped form as the first item's display, so
    // no sharing has to be started.
    const auto lists = page.calls("account_devices").size();
    ASSERT_TRUE(page.click("#mine-refresh"));
    ASSERT_TRUE(page.wait_call("account_devices", lists + 1));
    // The call is logged before its answer is drawn, so the text is waited for rather than read
    // once.
    ASSERT_TRUE(
        page.wait_until("return document.querySelector('#mine li small').textContent === "
                        "'123 456 789 · çevrim içi · bu bilgisayar';"));
    // With the dash in place no row matches this computer, and the next refresh has to drop the
    // mark again.
    page.eval("document.getElementById('my-id').textContent = '—'; return null;");
    ASSERT_TRUE(page.click("#mine-refresh"));
    ASSERT_TRUE(page.wait_call("account_devices", lists + 2));
    ASSERT_TRUE(
        page.wait_until("return document.querySelector('#mine li small').textContent === "
                        "'123 456 789 · çevrim içi';"));

    // A failing list empties the rows and shows its text in place of the note; a list call
    // made while one runs is dropped.
    page.hold("account_devices");
    // The held call stays unanswered until it is resolved by its id, which keeps the list call
    // running while the second click arrives.
    ASSERT_TRUE(page.click("#mine-refresh"));
    const auto held = page.wait_call("account_devices", lists + 3);
    ASSERT_TRUE(held);
    ASSERT_TRUE(page.click("#mine-refresh"));
    // Gives a wrongly sent second call 200 ms to show up in the log before the calls are counted.
    page.eval("return await new Promise((r) => setTimeout(() => r(null), 200));");
    EXPECT_EQ(page.calls("account_devices").size(), lists + 3);
    page.resolve(held->id, {{"err", "Sunucuya ulaşılamadı."}});
    wait_text(page, "mine-status", "Sunucuya ulaşılamadı.");
    // Three rows stood here until the failure, so zero shows that the old list is not left
    // standing beside the error.
    EXPECT_EQ(page.eval("return document.querySelectorAll('#mine li').length;"), 0);
    EXPECT_EQ(page.violations(), json::array());
}

// The whole path runs in one page without a reload: the user name typed for the sign-up is kept by
// the cancel and used again by the sign-in.
TEST(AccountPage, SignInAndSignUpThroughTheDialog) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    page.answer_ok("account_devices", json::array());

    ASSERT_TRUE(page.click("#account-open"));
    // The focus is part of the expectation because the text below is typed with no click on the
    // field first.
    ASSERT_TRUE(
        page.wait_until("return document.getElementById('account-dialog').open && "
                        "document.activeElement.id === 'account-username';"));
    EXPECT_EQ(text(page, "account-submit"), "Giriş yap");
    EXPECT_FALSE(shown(page, "sign-up-fields"));

    // The preview: trimmed, lower case, without the typed domain; the raw text is sent.
    const std::string typed = " Ali@" + kDomain;
    // The typed text has a leading space, a capital letter and the domain, so each rule of the
    // preview has something to do: the result is ali@ with the domain once, not twice.
    ASSERT_TRUE(page.type(typed));
    ASSERT_TRUE(page.wait_until(
        "return document.getElementById('account-username').value === " + quoted(typed) + ";"));
    EXPECT_EQ(text(page, "account-preview-address"), "ali@" + kDomain);

    // Sign-up: two different passwords, then no acknowledgement; nothing is sent.
    ASSERT_TRUE(page.click("input[name=account-mode][value=sign-up] + span"));
    ASSERT_TRUE(page.wait_until("return !document.getElementById('sign-up-fields').hidden;"));
    EXPECT_EQ(text(page, "account-submit"), "Hesap oluştur");
    // The autocomplete value tells a password manager whether to offer a new password or fill in a
    // stored one, so it has to follow the mode of the dialog.
    EXPECT_EQ(page.eval("return document.getElementById('account-password').autocomplete;"),
              "new-password");
    ASSERT_TRUE(page.type_into("#account-password", kPassword));
    ASSERT_TRUE(page.type_into("#account-password-repeat", kPassword + "x"));
    ASSERT_TRUE(page.click("#account-submit"));
    wait_text(page, "account-error", "İki parola aynı değil.");
    // Emptied first, so that the field ends up holding just the password and not the earlier text
    // with more behind it.
    page.eval("document.getElementById('account-password-repeat').value = '';");
    ASSERT_TRUE(page.type_into("#account-password-repeat", kPassword));
    // The acknowledgement was missing at the first submit as well, yet the error spoke of the
    // passwords: the passwords are compared first, and this message appears once they match.
    ASSERT_TRUE(page.click("#account-submit"));
    wait_text(page, "account-error", "Devam etmek için bilgilendirmeyi onaylayın.");
    EXPECT_TRUE(page.calls("account_sign_up").empty());

    // Acknowledged: the call runs once, the button waits, an error keeps the dialog open.
    page.hold("account_sign_up");
    ASSERT_TRUE(page.click("#account-acknowledge"));
    ASSERT_TRUE(page.click("#account-submit"));
    const auto first = page.wait_call("account_sign_up");
    ASSERT_TRUE(first);
    // The user name goes out as typed, with its space, capital and domain; the cleaned form is for
    // the preview.
    EXPECT_EQ(first->args, (json{{"base", "https://" + kDomain},
                                 {"username", typed},
                                 {"password", kPassword},
                                 {"acknowledge", true}}));
    // The error line also carries the progress text while the call runs, so text in it does not by
    // itself mean a failure.
    EXPECT_EQ(text(page, "account-error"), "Hesap oluşturuluyor…");
    EXPECT_EQ(page.eval("return document.getElementById('account-submit').disabled;"), true);
    // A second submit while the first runs sends nothing.
    page.eval("document.getElementById('account-form').requestSubmit(); return null;");
    page.resolve(first->id, {{"err", kHostile}});
    wait_text(page, "account-error", kHostile);
    EXPECT_TRUE(dialog_open(page));
    // requestSubmit does not need the button, so its disabled state alone would not hold the
    // second submit back. Had that submit got through, the count would be 2.
    EXPECT_EQ(page.calls("account_sign_up").size(), 1u);
    // False needs both parts: the button is usable again after the error, and the markup in the
    // error text has not become an element.
    EXPECT_EQ(page.eval("return document.getElementById('account-submit').disabled || "
                        "document.querySelector('#account-error img') !== null;"),
              false);

    // Cancel empties passwords, acknowledgement and error; the user name stays.
    ASSERT_TRUE(page.click("#account-cancel"));
    ASSERT_TRUE(page.wait_until("return !document.getElementById('account-dialog').open;"));
    // The values come back in the order password, repeated password, user name, then the checkbox
    // and the error text.
    EXPECT_EQ(page.eval("return ['account-password', 'account-password-repeat', 'account-username']"
                        ".map((id) => document.getElementById(id).value)"
                        ".concat([document.getElementById('account-acknowledge').checked,"
                        "         document.getElementById('account-error').textContent]);"),
              (json{"", "", typed, false, ""}));

    // Sign-in: the dialog opens in sign-in mode; success closes it and shows the chip.
    page.answer_ok("account_sign_in", signed_in("ali"));
    ASSERT_TRUE(page.click("#account-open"));
    ASSERT_TRUE(page.wait_until("return document.getElementById('account-dialog').open;"));
    // The dialog was cancelled in sign-up mode, so this shows that opening it again does not keep
    // the last mode.
    EXPECT_EQ(text(page, "account-submit"), "Giriş yap");
    EXPECT_EQ(page.eval("return document.getElementById('account-password').autocomplete;"),
              "current-password");
    // Just the password is typed, since the user name is still in its field. Return then submits
    // the form without the button.
    ASSERT_TRUE(page.type_into("#account-password", kPassword));
    ASSERT_TRUE(page.key(keys::kReturn));
    const auto signed_in_call = page.wait_call("account_sign_in");
    ASSERT_TRUE(signed_in_call);
    // No acknowledge member here: it belongs to the sign-up alone.
    EXPECT_EQ(signed_in_call->args,
              (json{{"base", "https://" + kDomain}, {"username", typed}, {"password", kPassword}}));
    ASSERT_TRUE(page.wait_until("return !document.getElementById('account-dialog').open;"));
    wait_text(page, "account-address", "ali@" + kDomain);
    EXPECT_TRUE(shown(page, "account-signed"));
    EXPECT_EQ(page.eval("return document.getElementById('account-password').value;"), "");
    // The page was signed out until now, so this first list call comes from the sign-in itself,
    // without a reload.
    ASSERT_TRUE(page.wait_call("account_devices"));
    EXPECT_EQ(page.violations(), json::array());
}

// Three sign-outs: one that fails with the session intact, one that fails although the back end
// then reports signed out, and one that works. After a failure the page follows account_status,
// not its own guess.
TEST(AccountPage, SignOutShowsSignedOutAndAFailureShowsItsErrorThenTheBackEndsState) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    page.answer_ok("account_status", signed_in("ayse"));
    page.answer_ok("account_devices", json::array());
    reload(page);
    wait_text(page, "account-address", "ayse@" + kDomain);

    // A failed sign-out: its error under the connect form, then what account_status reports.
    page.answer_err("account_sign_out", "Anahtar zincirinden silinemedi: kilitli");
    // Counted before the click, because the start-up already made status calls; each failed
    // sign-out is expected to add one.
    const auto statuses = page.calls("account_status").size();
    ASSERT_TRUE(page.click("#account-sign-out"));
    ASSERT_TRUE(page.wait_call("account_status", statuses + 1));
    wait_text(page, "connect-error", "Anahtar zincirinden silinemedi: kilitli");
    EXPECT_TRUE(shown(page, "account-signed")) << "still signed in, so the chip must say so";
    EXPECT_EQ(text(page, "account-address"), "ayse@" + kDomain);

    // The sign-out is still scripted to fail; just the status answer changes, so what turns the
    // page to signed out is the state the back end reports.
    page.answer_ok("account_status", json{{"signedIn", false}});
    ASSERT_TRUE(page.click("#account-sign-out"));
    ASSERT_TRUE(page.wait_call("account_status", statuses + 2));
    ASSERT_TRUE(page.wait_until("return !document.getElementById('account-open').hidden;"));
    EXPECT_FALSE(shown(page, "mine-block"));

    // A sign-out that works shows the signed-out chip at once.
    page.answer_ok("account_status", signed_in("ayse"));
    // The page was left signed out, so the new status answer needs a fresh start-up to take
    // effect.
    reload(page);
    wait_text(page, "account-address", "ayse@" + kDomain);
    page.answer_ok("account_sign_out");
    ASSERT_TRUE(page.click("#account-sign-out"));
    // account_status would still answer signed in at this point, so the signed-out chip can come
    // just from the successful sign-out itself.
    ASSERT_TRUE(
        page.wait_until("return !document.getElementById('account-open').hidden && "
                        "document.getElementById('account-signed').hidden;"));
    EXPECT_EQ(text(page, "account-address"), "");
    EXPECT_EQ(page.eval("return document.querySelectorAll('#mine li').length;"), 0);
}

// The name takes two ways to the back end: as typed when it is entered, and from localStorage at
// each load, where it is already trimmed.
TEST(AccountPage, TheDeviceNameIsStoredTrimmedAndSentRaw) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    page.answer_ok("set_device_name");
    // An empty stored name is not sent at load.
    EXPECT_TRUE(page.calls("set_device_name").empty());

    // The field is on the settings page, which has to be shown before the real pointer can reach
    // it.
    ASSERT_TRUE(page.click(".nav-item[data-page=settings]"));
    ASSERT_TRUE(page.type_into("#device-name", "  Salon  "));
    ASSERT_TRUE(page.key(keys::kReturn));
    const auto set = page.wait_call("set_device_name");
    ASSERT_TRUE(set);
    // Two spaces on each side are sent along, while the stored value is the bare name.
    EXPECT_EQ(set->args, (json{{"name", "  Salon  "}}));
    EXPECT_EQ(page.eval("return localStorage.getItem('deviceName');"), "Salon");

    // Stored: filled in and sent at load.
    const auto before = page.calls("set_device_name").size();
    // localStorage outlives the reload, so the start-up now finds a name and has something to
    // send.
    reload(page);
    ASSERT_TRUE(page.wait_call("set_device_name", before + 1));
    EXPECT_EQ(page.calls("set_device_name").back().args, (json{{"name", "Salon"}}));
    EXPECT_EQ(page.eval("return document.getElementById('device-name').value;"), "Salon");
}

}  // namespace
