// The page as a screen reader and a keyboard-only user meet it, in the real window against a
// scripted back end, each test on an X server of its own (so they run side by side):
//   - the accessibility tree read over AT-SPI from the test desktop's accessibility bus (through
//     tests/app/atspi_tree.py), where the ID and code, the approval question, the remote
//     computer's name and screen, every row button and the list headings are found by role and
//     name;
//   - the connect, share-and-approve and list flows with real key presses only (Tab, Shift+Tab,
//     Enter, Space, Escape and typed text), with screenshots of the focus outline in both themes.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/page_driver.hpp"
#include "tests/app/page_text.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velto_test::ChildProcess;
using velto_test::OwnDisplay;
using velto_test::PageDriver;
using velto_test::PageOptions;
using velto_test::quoted;
using velto_test::wait_listening;
namespace keys = velto_test::keys;

const std::string kOutput = VELTO_TEST_OUTPUT_DIR;

// ---- The accessibility tree ---------------------------------------------------------------

// The page program's accessibility tree as AT-SPI gives it; null when it cannot be read.
json accessibility_tree(PageDriver& page) {
    ChildProcess reader("/usr/bin/python3",
                        {VELTO_ATSPI_TREE, std::to_string(page.program().pid())});
    const int status = reader.wait_exit();
    reader.wait_line([](const std::string&) { return false; });  // all output read
    const auto lines = reader.lines();
    if (status != 0 || lines.empty()) return nullptr;
    return json::parse(lines.front(), nullptr, false);
}

using Match = std::function<bool(const json&)>;

void collect(const json& node, const Match& match, std::vector<json>& found) {
    if (match(node)) found.push_back(node);
    for (const json& child : node.value("children", json::array())) collect(child, match, found);
}

std::vector<json> find_all(const json& tree, const Match& match) {
    std::vector<json> found;
    if (tree.is_object()) collect(tree, match, found);
    return found;
}

Match role_name(const std::string& role, const std::string& name) {
    return [=](const json& node) { return node["role"] == role && node["name"] == name; };
}

// The text a node and its descendants hold, in tree order, joined by blanks.
std::string all_text(const json& node) {
    std::string text = node["text"].is_string() ? node["text"].get<std::string>() : "";
    for (const json& child : node.value("children", json::array())) {
        const std::string more = all_text(child);
        if (!more.empty()) text += (text.empty() ? "" : " ") + more;
    }
    return text;
}

bool has_state(const json& node, const std::string& state) {
    for (const json& s : node["states"]) {
        if (s == state) return true;
    }
    return false;
}

// Reads the tree until `ready` accepts it (the page's changes reach the bus a moment later);
// the last tree read either way, with a failure when it never did.
json wait_tree(PageDriver& page, const std::function<bool(const json&)>& ready,
               const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + velto_test::kPatience;
    json tree = accessibility_tree(page);
    while (!ready(tree) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(300ms);
        tree = accessibility_tree(page);
    }
    if (!ready(tree))
        ADD_FAILURE() << "the accessibility tree never showed " << what << ":\n" << tree.dump(1);
    return tree;
}

// One node with this role and name, once the tree shows it.
json wait_node(PageDriver& page, const std::string& role, const std::string& name) {
    const json tree = wait_tree(
        page, [&](const json& t) { return !find_all(t, role_name(role, name)).empty(); },
        role + " \"" + name + "\"");
    const auto found = find_all(tree, role_name(role, name));
    return found.empty() ? json(nullptr) : found.front();
}

// The test desktop starts its programs with their accessibility bridge off (NO_AT_BRIDGE, which
// WebKit honours whatever its value); without it the page programs here join the desktop's
// accessibility bus.
struct BridgeOn {
    BridgeOn() { unsetenv("NO_AT_BRIDGE"); }
};

// A page on an X server of its own, on the accessibility bus.
struct OwnPage {
    explicit OwnPage(bool dark = false)
        : page(PageOptions{.dark = dark, .display = screen.display()}) {}
    BridgeOn bridge;
    OwnDisplay screen;
    PageDriver page;
};

void open(PageDriver& page, const json& computers = json::array()) {
    ASSERT_TRUE(page.ready()) << page.program().errors();
    page.answer_ok("list_computers", computers);
    page.answer_ok("send_input");
    wait_listening(page);
}

json computer(int id, const std::string& name, bool favorite, bool saved) {
    const std::string digits = std::to_string(id);
    return {{"id", id},
            {"display", digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6)},
            {"name", name},
            {"os", "Linux"},
            {"lastConnected", 0},
            {"favorite", favorite},
            {"nickname", nullptr},
            {"savedPassword", saved}};
}

TEST(AccessibilityTree, SharingReadsTheIdTheCodeAndTheApprovalQuestion) {
    OwnPage own;
    PageDriver& page = own.page;
    ASSERT_NO_FATAL_FAILURE(open(page));
    page.answer_ok("start_sharing");
    page.answer_ok("answer_approval");
    ASSERT_TRUE(page.click(".nav-item[data-page=share]"));
    ASSERT_TRUE(page.click("#share-start"));
    ASSERT_TRUE(page.wait_call("start_sharing"));
    page.emit("host-event", {{"kind", "online"}, {"id", "123 456 789"}});
    page.emit("host-event", {{"kind", "code"}, {"code", "ABCD-2345"}});
    velto_test::wait_text(page, "my-code", "ABCD-2345");

    // Each value under its label's name, and the status line that announces itself.
    const json id = wait_node(page, "panel", "ID");
    EXPECT_NE(all_text(id).find("123 456 789"), std::string::npos) << id.dump(1);
    const json code = wait_node(page, "panel", "Tek kullanımlık kod");
    EXPECT_NE(all_text(code).find("ABCD-2345"), std::string::npos) << code.dump(1);
    const json tree = accessibility_tree(page);
    const auto copies = find_all(tree, [](const json& n) {
        return n["role"] == "push button" &&
               (n["name"] == "ID'yi kopyala" || n["name"] == "Kodu kopyala");
    });
    EXPECT_EQ(copies.size(), 2U);
    const auto status = find_all(tree, [](const json& n) {
        return n["text"] == "Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin.";
    });
    ASSERT_FALSE(status.empty()) << tree.dump(1);
    EXPECT_EQ(status.front()["attributes"].value("live", ""), "polite") << status.front().dump(1);

    // The approval question: a dialog named by its heading, its sentence, its two buttons.
    page.emit("host-event", {{"kind", "ask"}});
    const json dialog = wait_node(page, "dialog", "Biri bağlanmak istiyor");
    EXPECT_EQ(dialog["description"],
              "Doğru kodu girdi. İzin verirseniz ekranınızı görecek ve fare ile klavyenizi "
              "kullanabilecek.");
    EXPECT_NE(all_text(dialog).find("Doğru kodu girdi."), std::string::npos) << dialog.dump(1);
    EXPECT_EQ(find_all(dialog, role_name("push button", "Reddet")).size(), 1U) << dialog.dump(1);
    EXPECT_EQ(find_all(dialog, role_name("push button", "İzin ver")).size(), 1U) << dialog.dump(1);
}

TEST(AccessibilityTree, ViewingNamesTheRemoteComputerAndTheScreenThatTakesKeys) {
    OwnPage own;
    PageDriver& page = own.page;
    ASSERT_NO_FATAL_FAILURE(open(page));
    page.answer_ok("connect");
    // Typing is the keyboard tests' part; here the form is filled in directly.
    page.eval(
        "document.getElementById('remote-id').value = '123456789';"
        "document.getElementById('remote-secret').value = 'ABCD-2345'; return null;");
    ASSERT_TRUE(page.click("#connect-button"));
    ASSERT_TRUE(page.wait_until("return viewing();"));
    page.emit("viewer-event",
              {{"kind", "info"},
               {"info",
                {{"name", "Uzak makine"},
                 {"os", "Linux"},
                 {"monitors", json::array({{{"name", ""}, {"width", 800}, {"height", 600}}})},
                 {"shared", 0}}}});
    velto_test::wait_text(page, "remote-name", "Uzak makine · Linux");

    wait_node(page, "heading", "Uzak makine · Linux");
    // One element for the picture, which says it takes the keys, and has the focus.
    const json tree = wait_tree(
        page,
        [](const json& t) {
            const auto screens =
                find_all(t, [](const json& n) { return n["name"] == "Uzak ekran"; });
            return screens.size() == 1 && has_state(screens.front(), "focused");
        },
        "the focused remote screen");
    const auto screens = find_all(tree, [](const json& n) { return n["name"] == "Uzak ekran"; });
    ASSERT_EQ(screens.size(), 1U);
    EXPECT_EQ(screens.front()["role"], "embedded") << screens.front().dump(1);
    EXPECT_EQ(screens.front()["attributes"].value("xml-roles", ""), "application");
    EXPECT_TRUE(has_state(screens.front(), "focusable"));
    EXPECT_TRUE(screens.front()["children"].empty()) << screens.front().dump(1);

    // The end of the connection is announced where the form shows it.
    page.emit("viewer-event", {{"kind", "ended"}, {"reason", "Bağlantı kapatıldı."}});
    const json ended = wait_tree(
        page,
        [](const json& t) {
            return !find_all(t, [](const json& n) {
                        return n["role"] == "notification" && all_text(n) == "Bağlantı kapatıldı.";
                    }).empty();
        },
        "the end of the connection as an alert");
    (void)ended;
}

// Waits until the element with this role and name has the focus, as a screen reader reads it.
bool wait_focused(PageDriver& page, const std::string& role, const std::string& name) {
    const json tree = wait_tree(
        page,
        [&](const json& t) {
            const auto found = find_all(t, role_name(role, name));
            return found.size() == 1 && has_state(found.front(), "focused");
        },
        "the focus on " + role + " \"" + name + "\"");
    const auto found = find_all(tree, role_name(role, name));
    return found.size() == 1 && has_state(found.front(), "focused");
}

TEST(AccessibilityTree, TheFocusLandsOnANamedElementAfterEveryChangeOfScreen) {
    OwnPage own;
    PageDriver& page = own.page;
    ASSERT_NO_FATAL_FAILURE(open(page));
    page.answer_ok("start_sharing");
    page.answer_ok("stop_sharing");
    page.answer_ok("answer_approval");
    page.answer_ok("connect");

    // Enter on "Paylaşımı başlat", which hides once sharing runs: its counterpart takes over.
    ASSERT_TRUE(page.click(".nav-item[data-page=share]"));
    page.eval("document.getElementById('share-start').focus(); return null;");
    ASSERT_TRUE(page.key(keys::kReturn));
    ASSERT_TRUE(page.wait_call("start_sharing"));
    EXPECT_TRUE(wait_focused(page, "push button", "Paylaşımı durdur"));

    // A question answered: the focus comes back where it was.
    page.emit("host-event", {{"kind", "ask"}});
    ASSERT_TRUE(page.wait_until("return document.getElementById('approve').open;"));
    ASSERT_TRUE(page.key(keys::kReturn));  // on "Reddet", where the dialog opens
    ASSERT_TRUE(page.wait_call("answer_approval"));
    EXPECT_TRUE(wait_focused(page, "push button", "Paylaşımı durdur"));

    // Enter on "Paylaşımı durdur": once sharing has stopped, the start button has the focus.
    ASSERT_TRUE(page.key(keys::kReturn));
    ASSERT_TRUE(page.wait_call("stop_sharing"));
    page.emit("host-event", {{"kind", "stopped"}});
    EXPECT_TRUE(wait_focused(page, "push button", "Paylaşımı başlat"));

    // The viewer opens with the focus on the remote screen and says what it waits for.
    ASSERT_TRUE(page.click(".nav-item[data-page=connect]"));
    page.eval(
        "document.getElementById('remote-id').value = '123456789';"
        "document.getElementById('remote-secret').value = 'ABCD-2345'; return null;");
    ASSERT_TRUE(page.click("#connect-button"));
    ASSERT_TRUE(page.wait_until("return viewing();"));
    EXPECT_TRUE(wait_focused(page, "embedded", "Uzak ekran"));
    const json waiting = wait_tree(
        page,
        [](const json& t) {
            return !find_all(t, [](const json& n) {
                        return all_text(n) == "Karşı tarafın onayı bekleniyor…" &&
                               n["attributes"].value("live", "") == "polite";
                    }).empty();
        },
        "the waiting line as a polite live region");
    (void)waiting;
    // The screen describes the chord that leaves it.
    const auto screens =
        find_all(accessibility_tree(page), [](const json& n) { return n["name"] == "Uzak ekran"; });
    ASSERT_EQ(screens.size(), 1U);
    EXPECT_NE(screens.front()["description"].get<std::string>().find("Ctrl+Alt+Home"),
              std::string::npos)
        << screens.front().dump(1);

    // Closed (turned away here): the ID field of the main screen has the focus.
    page.emit("viewer-event", {{"kind", "ended"}, {"reason", "Karşı taraf izin vermedi."}});
    EXPECT_TRUE(wait_focused(page, "entry", "ID"));
}

TEST(AccessibilityTree, EveryRowButtonAndTheListHeadingsAsWritten) {
    OwnPage own;
    PageDriver& page = own.page;
    ASSERT_NO_FATAL_FAILURE(open(page, json{computer(111111111, "Ofis", true, true),
                                            computer(222222222, "Ev", false, false)}));
    page.emit("computers-changed", nullptr);
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('#recents li').length === 1;"));

    const json tree = wait_tree(
        page,
        [](const json& t) {
            return !find_all(t, role_name("push button", "Listeden kaldır")).empty();
        },
        "the row buttons");
    const auto named = [&](const std::string& name) {
        return find_all(tree, role_name("push button", name)).size();
    };
    // The favourite with a saved password: star, rename, forget, remove; the recent: star, remove.
    EXPECT_EQ(named("Favorilerden çıkar"), 1U) << tree.dump(1);
    EXPECT_EQ(named("Ad ver"), 1U);
    EXPECT_EQ(named("Kayıtlı parolayı unut"), 1U);
    EXPECT_EQ(named("Favorilere ekle"), 1U);
    EXPECT_EQ(named("Listeden kaldır"), 2U);
    for (const auto& name : {"Favorilerden çıkar", "Ad ver", "Kayıtlı parolayı unut",
                             "Favorilere ekle", "Listeden kaldır"}) {
        for (const json& button : find_all(tree, role_name("push button", name))) {
            EXPECT_TRUE(has_state(button, "focusable")) << button.dump(1);
        }
    }
    const auto picks = find_all(tree, [](const json& n) {
        return n["role"] == "push button" && n["name"].get<std::string>().starts_with("Ofis");
    });
    ASSERT_EQ(picks.size(), 1U) << tree.dump(1);
    EXPECT_NE(picks.front()["name"].get<std::string>().find("111 111 111"), std::string::npos);

    // The lists are lists, and their headings are named as written; only the style shows them
    // in capitals.
    EXPECT_EQ(find_all(tree, [](const json& n) { return n["role"] == "list"; }).size(), 2U)
        << tree.dump(1);
    for (const std::string heading : {"Favoriler", "Son bağlantılar"}) {
        EXPECT_EQ(find_all(tree, role_name("heading", heading)).size(), 1U) << heading << "\n"
                                                                            << tree.dump(1);
    }
}

// ---- The keyboard alone ---------------------------------------------------------------------

// What has the keyboard focus, as a short description: "nav:share", "radio:code", "copy:my-id",
// "<computer id>:<button kind>" for a row button, else the element's id or tag.
std::string focused(PageDriver& page) {
    const json what = page.eval(
        "const e = document.activeElement;\n"
        "if (e === null) return 'none';\n"
        "if (e.classList.contains('nav-item')) return 'nav:' + e.dataset.page;\n"
        "if (e.name === 'auth-mode') return 'radio:' + e.value;\n"
        "if (e.dataset.copy) return 'copy:' + e.dataset.copy;\n"
        "const row = e.closest('li');\n"
        "if (row !== null && row.dataset.id) return row.dataset.id + ':' + e.dataset.kind;\n"
        "return e.id || e.tagName;");
    return what.is_string() ? what.get<std::string>() : "?";
}

// Waits until the focus is on `expected`.
bool wait_focus(PageDriver& page, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (focused(page) == expected) return true;
        std::this_thread::sleep_for(30ms);
    }
    ADD_FAILURE() << "the focus is on " << focused(page) << ", not " << expected;
    return false;
}

// Tab (or Shift+Tab) once per entry of `stops`, each time waiting for the focus to reach it.
bool tab_through(PageDriver& page, const std::vector<std::string>& stops, bool back = false) {
    for (const std::string& stop : stops) {
        if (back) page.key_state(XKB_KEY_Shift_L, true);
        page.key(keys::kTab);
        if (back) page.key_state(XKB_KEY_Shift_L, false);
        if (!wait_focus(page, stop)) return false;
    }
    return true;
}

void press(PageDriver& page, std::uint32_t keysym) {
    ASSERT_TRUE(page.key(keysym));
}

struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

Box box_of(PageDriver& page, const std::string& selector) {
    const json r = page.eval("const r = document.querySelector(" + quoted(selector) +
                             ").getBoundingClientRect();"
                             "return [Math.round(r.left), Math.round(r.top), Math.round(r.width),"
                             " Math.round(r.height)];");
    if (!r.is_array()) return {};
    return {r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
}

// Pixels of `colour` within 3 px of the box's edge, inside and out: where the focus outline is
// drawn, at its offset outside a plain button or inside a list's row.
std::size_t edge_pixels(const std::vector<std::uint8_t>& shot, int width, const Box& box,
                        std::uint32_t colour) {
    std::size_t n = 0;
    const int height = static_cast<int>(shot.size() / 3 / static_cast<std::size_t>(width));
    for (int y = box.y - 3; y < box.y + box.height + 3; ++y) {
        for (int x = box.x - 3; x < box.x + box.width + 3; ++x) {
            if (x < 0 || y < 0 || x >= width || y >= height) continue;
            const bool inner = x >= box.x + 3 && x < box.x + box.width - 3 && y >= box.y + 3 &&
                               y < box.y + box.height - 3;
            if (inner) continue;
            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
            const std::uint32_t rgb =
                (std::uint32_t{shot[at]} << 16) | (std::uint32_t{shot[at + 1]} << 8) | shot[at + 2];
            n += rgb == colour ? 1 : 0;
        }
    }
    return n;
}

struct Scheme {
    const char* name;
    bool dark;
    std::uint32_t accent;
};

class KeyboardOnly : public ::testing::TestWithParam<Scheme> {
  protected:
    // The page on its own screen with the pointer resting on the brand, over nothing that
    // reacts to it.
    void start(const json& computers = json::array()) {
        own.emplace(GetParam().dark);
        ASSERT_NO_FATAL_FAILURE(open(page(), computers));
        page().pointer(60, 20);
        ASSERT_TRUE(page().wait_until("return document.hasFocus();"));
    }
    PageDriver& page() { return own->page; }
    // The window's pixels once the page has painted.
    std::vector<std::uint8_t> shot() {
        page().settle();
        return page().screenshot();
    }

    // Saves a screenshot with the focus on `selector`, and checks that the accent outline is
    // drawn around it now and was not before it took the focus (`before`: a screenshot then).
    void outline_shown(const std::string& selector, const std::vector<std::uint8_t>& before,
                       const std::string& name) {
        const auto shot = page().save(kOutput, name + "-" + GetParam().name);
        const Box box = box_of(page(), selector);
        const int width = page().geometry().width;
        const std::size_t was = edge_pixels(before, width, box, GetParam().accent);
        const std::size_t now = edge_pixels(shot, width, box, GetParam().accent);
        // Two pixels wide around the box, less its rounded corners: more than half its
        // perimeter in outline pixels.
        EXPECT_GE(now, was + static_cast<std::size_t>(box.width + box.height))
            << selector << ": " << was << " accent pixels at its edge before, " << now
            << " with the focus";
    }

    std::optional<OwnPage> own;
};

// From the top of the page to the connect button, then back with Shift+Tab.
const std::vector<std::string> kConnectOrder = {"nav:connect",   "nav:share",     "nav:settings",
                                                "account-open",  "remote-id",     "radio:code",
                                                "remote-secret", "connect-button"};

TEST_P(KeyboardOnly, ConnectsFromTheForm) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(tab_through(page(), kConnectOrder));
    ASSERT_TRUE(tab_through(page(), {"remote-secret", "radio:code", "remote-id"}, true));
    ASSERT_TRUE(page().type("123456789"));
    ASSERT_TRUE(tab_through(page(), {"radio:code", "remote-secret"}));
    ASSERT_TRUE(page().type("ABCD-2345"));
    const auto before = shot();
    ASSERT_TRUE(tab_through(page(), {"connect-button"}));
    outline_shown("#connect-button", before, "keyboard-connect");

    page().answer_ok("connect");
    press(page(), keys::kReturn);
    const auto call = page().wait_call("connect");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args["id"], "123456789");
    EXPECT_EQ(call->args["secret"], "ABCD-2345");
    EXPECT_EQ(call->args["mode"], "code");
    ASSERT_TRUE(page().wait_until("return viewing();"));
    EXPECT_TRUE(wait_focus(page(), "screen"));
}

TEST_P(KeyboardOnly, TheChordReachesTheViewerBarWhereEnterDisconnects) {
    ASSERT_NO_FATAL_FAILURE(start());
    page().answer_ok("connect");
    page().answer_ok("disconnect");
    ASSERT_TRUE(tab_through(
        page(), {"nav:connect", "nav:share", "nav:settings", "account-open", "remote-id"}));
    ASSERT_TRUE(page().type("123456789"));
    ASSERT_TRUE(tab_through(page(), {"radio:code", "remote-secret"}));
    ASSERT_TRUE(page().type("ABCD-2345"));
    press(page(), keys::kReturn);
    ASSERT_TRUE(page().wait_call("connect"));
    ASSERT_TRUE(page().wait_until("return viewing();"));
    ASSERT_TRUE(wait_focus(page(), "screen"));
    page().save(kOutput, "keyboard-viewer-waiting-" + std::string(GetParam().name));

    // Ctrl+Alt+Home: the bar, its first control focused; Tab walks it to "Bağlantıyı kes".
    ASSERT_TRUE(page().key_state(XKB_KEY_Control_L, true));
    ASSERT_TRUE(page().key_state(XKB_KEY_Alt_L, true));
    press(page(), XKB_KEY_Home);
    ASSERT_TRUE(page().key_state(XKB_KEY_Alt_L, false));
    ASSERT_TRUE(page().key_state(XKB_KEY_Control_L, false));
    ASSERT_TRUE(wait_focus(page(), "SUMMARY"));
    ASSERT_TRUE(tab_through(page(), {"fullscreen"}));
    const auto before = shot();
    ASSERT_TRUE(tab_through(page(), {"disconnect"}));
    outline_shown("#disconnect", before, "keyboard-viewer-bar");
    press(page(), keys::kReturn);
    ASSERT_TRUE(page().wait_call("disconnect"));
    page().emit("viewer-event", {{"kind", "ended"}, {"reason", "Bağlantı kapatıldı."}});
    ASSERT_TRUE(page().wait_until("return !viewing();"));
    EXPECT_TRUE(wait_focus(page(), "remote-id"));
    // Not one key of the chord or of the bar went to the remote screen.
    EXPECT_TRUE(page().calls("send_input").empty()) << page().calls("send_input").front().args;
}

TEST_P(KeyboardOnly, SharesAndAnswersTheApproval) {
    ASSERT_NO_FATAL_FAILURE(start());
    page().answer_ok("start_sharing");
    page().answer_ok("answer_approval");
    ASSERT_TRUE(tab_through(page(), {"nav:connect", "nav:share"}));
    press(page(), keys::kReturn);
    ASSERT_TRUE(
        page().wait_until("return !document.querySelector('.page[data-page=share]').hidden;"));
    ASSERT_TRUE(tab_through(page(), {"nav:settings", "account-open", "copy:my-id", "copy:my-code",
                                     "share-start", "view-only"}));
    // Space switches view-only sharing on; Shift+Tab goes back to the start button.
    press(page(), ' ');
    ASSERT_TRUE(page().wait_until("return document.getElementById('view-only').checked;"));
    ASSERT_TRUE(tab_through(page(), {"share-start"}, true));
    press(page(), keys::kReturn);
    const auto started = page().wait_call("start_sharing");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->args["viewOnly"], true);
    page().emit("host-event", {{"kind", "online"}, {"id", "123 456 789"}});
    page().emit("host-event", {{"kind", "code"}, {"code", "ABCD-2345"}});

    // The question takes the focus on its cautious answer; Tab and Enter allow.
    page().emit("host-event", {{"kind", "ask"}});
    ASSERT_TRUE(page().wait_until("return document.getElementById('approve').open;"));
    ASSERT_TRUE(wait_focus(page(), "deny"));
    const auto before = shot();
    ASSERT_TRUE(tab_through(page(), {"allow"}));
    outline_shown("#allow", before, "keyboard-approve");
    press(page(), keys::kReturn);
    const auto allowed = page().wait_call("answer_approval");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->args["allow"], true);
    ASSERT_TRUE(page().wait_until("return !document.getElementById('approve').open;"));

    // Escape turns the next one away.
    page().emit("host-event", {{"kind", "ask"}});
    ASSERT_TRUE(page().wait_until("return document.getElementById('approve').open;"));
    ASSERT_TRUE(wait_focus(page(), "deny"));
    press(page(), keys::kEscape);
    const auto denied = page().wait_call("answer_approval", 2);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->args["allow"], false);
    ASSERT_TRUE(page().wait_until("return !document.getElementById('approve').open;"));
}

TEST_P(KeyboardOnly, RowButtonsShowWithTheFocusWhichStaysAcrossRedraws) {
    const json office = computer(111111111, "Ofis", true, true);
    json home = computer(222222222, "Ev", false, false);
    ASSERT_NO_FATAL_FAILURE(start(json{office, home}));
    page().emit("computers-changed", nullptr);
    ASSERT_TRUE(page().wait_until("return document.querySelectorAll('#recents li').length === 1;"));
    page().settle();

    // Every row button is a stop of the focus order, the icon buttons hidden until focused.
    std::vector<std::string> order = kConnectOrder;
    for (const auto* stop : {"111111111:pick", "111111111:star", "111111111:rename",
                             "111111111:forget", "111111111:remove", "222222222:pick"}) {
        order.emplace_back(stop);
    }
    ASSERT_TRUE(tab_through(page(), order));
    const std::string star = "#recents li button[data-kind=star]";
    const std::string opacity =
        "return getComputedStyle(document.querySelector(" + quoted(star) + ")).opacity;";
    EXPECT_EQ(page().eval(opacity), "0");
    const auto before = shot();
    ASSERT_TRUE(tab_through(page(), {"222222222:star"}));
    ASSERT_TRUE(page().wait_until(opacity.substr(0, opacity.size() - 1) + " === '1';"));
    outline_shown(star, before, "keyboard-row-button");
    EXPECT_EQ(page().eval("return getComputedStyle(document.querySelector("
                          "'#recents li button[data-kind=remove]')).opacity;"),
              "0");

    // Enter marks it a favourite; the redraw puts the focus on its star again, now in the
    // favourites.
    home["favorite"] = true;
    page().answer_ok("set_favorite");
    page().answer_ok("list_computers", json{office, home});
    press(page(), keys::kReturn);
    const auto favourite = page().wait_call("set_favorite");
    ASSERT_TRUE(favourite);
    EXPECT_EQ(favourite->args, (json{{"id", 222222222}, {"favorite", true}}));
    ASSERT_TRUE(page().wait_until("return document.getElementById('recents-block').hidden;"));
    ASSERT_TRUE(wait_focus(page(), "222222222:star"));
    EXPECT_EQ(page().eval("return document.activeElement.getAttribute('aria-label');"),
              "Favorilerden çıkar");

    // Renamed from the dialog with Enter, which saves; the focus comes back to the button.
    page().answer_ok("set_nickname");
    ASSERT_TRUE(tab_through(page(), {"222222222:rename"}));
    press(page(), keys::kReturn);
    ASSERT_TRUE(page().wait_until("return document.getElementById('rename').open;"));
    ASSERT_TRUE(wait_focus(page(), "rename-input"));
    ASSERT_TRUE(page().type("Salon"));
    ASSERT_TRUE(
        page().wait_until("return document.getElementById('rename-input').value === 'Salon';"));
    press(page(), keys::kReturn);
    const auto renamed = page().wait_call("set_nickname");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->args, (json{{"id", 222222222}, {"nickname", "Salon"}}));
    ASSERT_TRUE(wait_focus(page(), "222222222:rename"));
    // Escape closes it without saving.
    press(page(), keys::kReturn);
    ASSERT_TRUE(page().wait_until("return document.getElementById('rename').open;"));
    press(page(), keys::kEscape);
    ASSERT_TRUE(page().wait_until("return !document.getElementById('rename').open;"));
    ASSERT_TRUE(wait_focus(page(), "222222222:rename"));
    EXPECT_EQ(page().calls("set_nickname").size(), 1U);

    // Space removes it; the focus goes to the row that is left in its list.
    page().answer_ok("remove_computer");
    page().answer_ok("list_computers", json{office});
    ASSERT_TRUE(tab_through(page(), {"222222222:remove"}));
    press(page(), ' ');
    const auto removed = page().wait_call("remove_computer");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->args, (json{{"id", 222222222}}));
    ASSERT_TRUE(wait_focus(page(), "111111111:pick"));
}

TEST_P(KeyboardOnly, TheAccountDialogAndTheSettings) {
    ASSERT_NO_FATAL_FAILURE(start());
    page().answer_ok("set_password");
    page().answer_ok("password_status", true);
    // The account dialog opens from its chip, Escape closes it and the focus comes back.
    ASSERT_TRUE(tab_through(page(), {"nav:connect", "nav:share", "nav:settings", "account-open"}));
    press(page(), keys::kReturn);
    ASSERT_TRUE(page().wait_until("return document.getElementById('account-dialog').open;"));
    ASSERT_TRUE(wait_focus(page(), "account-username"));
    press(page(), keys::kEscape);
    ASSERT_TRUE(page().wait_until("return !document.getElementById('account-dialog').open;"));
    ASSERT_TRUE(wait_focus(page(), "account-open"));

    // Settings from the menu with Space, a permanent password typed and saved with Enter.
    ASSERT_TRUE(tab_through(page(), {"nav:settings"}, true));
    press(page(), ' ');
    ASSERT_TRUE(
        page().wait_until("return !document.querySelector('.page[data-page=settings]').hidden;"));
    ASSERT_TRUE(tab_through(page(), {"account-open", "device-name", "password-new"}));
    ASSERT_TRUE(page().type("uzun bir parola"));
    ASSERT_TRUE(tab_through(page(), {"password-repeat"}));
    ASSERT_TRUE(page().type("uzun bir parola"));
    ASSERT_TRUE(tab_through(page(), {"password-save"}));
    press(page(), keys::kReturn);
    const auto saved = page().wait_call("set_password");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->args["password"], "uzun bir parola");
}

INSTANTIATE_TEST_SUITE_P(Schemes, KeyboardOnly,
                         ::testing::Values(Scheme{"light", false, 0x6d5dfc},
                                           Scheme{"dark", true, 0x8f82ff}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
