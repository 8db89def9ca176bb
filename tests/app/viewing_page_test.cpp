// The page's connect form, viewer and computer lists in the real window,
// driven with the real pointer and keyboard against a scripted back end:
// what the page sends to connect, how frame messages reach the canvas
// (malformed ones included), the viewer's events and bar, input records in
// order with held buttons and keys released, and the lists with their row
// commands and the rename dialog.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/page_driver.hpp"
#include "tests/app/page_text.hpp"

namespace {

using velto_test::quoted;
using velto_test::shown;
using velto_test::text;
using velto_test::wait_listening;
using velto_test::wait_text;

using nlohmann::json;
using velto_test::PageCall;
using velto_test::PageDriver;
namespace keys = velto_test::keys;

// Directory fixed at build time through a macro; the window pictures that a viewer test saves with
// `page.save` go there.
const std::string kOutput = VELTO_TEST_OUTPUT_DIR;

// A page with its subscriptions in place and an empty list of computers.
void open(PageDriver& page) {
    // A fatal assertion in a helper returns from that helper alone. The helper must therefore
    // return void, and the calling test runs on with the failure already recorded.
    ASSERT_TRUE(page.ready());
    page.answer_ok("list_computers", json::array());
    page.answer_ok("send_input");
    wait_listening(page);
}

// In the page: a frame message of a `w`x`h` picture with rectangles
// [x, y, w, h, [r, g, b, a]] filled with one colour each.
const std::string kFrameBuilder = R"JS(
const frame = (w, h, rects) => {
  const size = 16 + rects.reduce((n, [, , rw, rh]) => n + 16 + rw * rh * 4, 0);
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, w, true); view.setUint32(4, h, true);
  view.setUint32(8, 1, true); view.setUint32(12, rects.length, true);
  let at = 16;
  for (const [x, y, rw, rh, rgba] of rects) {
    [x, y, rw, rh].forEach((v, i) => view.setUint32(at + 4 * i, v, true));
    at += 16;
    for (let p = 0; p < rw * rh; p++, at += 4) bytes.set(rgba, at);
  }
  return bytes;
};
const pixel = (x, y) => Array.from(
  document.getElementById('screen').getContext('2d').getImageData(x, y, 1, 1).data);
)JS";

// The builder is put in front of the script on each call, because its `const` names exist just
// within the one script that declares them. The body can then call `frame` and `pixel` and use
// `return` to hand a value back as JSON.
json frame_eval(PageDriver& page, const std::string& body) {
    return page.eval(kFrameBuilder + body);
}

// Connects with a code through the form and answers; the viewer then shows
// a 200x100 picture in one colour.
void connect_and_view(PageDriver& page) {
    // The answer is in place before the click, so the page's call to connect does not wait on the
    // test. It stays in force, which lets a test connect again later without setting it anew.
    page.answer_ok("connect");
    ASSERT_TRUE(page.type_into("#remote-id", "123456789"));
    ASSERT_TRUE(page.type_into("#remote-secret", "ABCD-2345"));
    ASSERT_TRUE(page.click("#connect-button"));
    ASSERT_TRUE(page.wait_until("return viewing();"));
    // The picture goes straight into the page's handler instead of through the connection's
    // channel, so it is drawn by the time this call returns. One rectangle covers the whole
    // picture: 16 + 16 + 200 * 100 * 4 = 80032 bytes.
    frame_eval(page, "onFrameMessage(frame(200, 100, [[0, 0, 200, 100, [40, 90, 160, 255]]]));");
}

// Collects the `event` argument of the send_input calls in the order the driver recorded them,
// pointer moves included. The size of this list is what tests take as a mark before an action, to
// pass to `presses` as `skip`.
std::vector<json> inputs(PageDriver& page) {
    std::vector<json> records;
    for (const PageCall& call : page.calls("send_input")) records.push_back(call.args["event"]);
    return records;
}

// The input records after the first `skip`, without pointer moves.
std::vector<json> presses(PageDriver& page, std::size_t skip = 0) {
    // `skip` counts records of all types, so it has to come from `inputs(page).size()` and not
    // from the size of an earlier `presses` result. With the records move, down, move, up and a
    // skip of 2, the result is just the up.
    std::vector<json> found;
    const auto all = inputs(page);
    for (std::size_t i = skip; i < all.size(); ++i) {
        if (all[i]["type"] != "move") found.push_back(all[i]);
    }
    return found;
}

// The exact record expected for a mouse button. Tests compare whole JSON values, so an additional
// or missing field fails just as a wrong number does. Button 0 is the main one, as in DOM mouse
// events.
json button(int number, bool down) {
    return {{"type", "button"}, {"button", number}, {"down", down}};
}

// The exact record expected for a key, where `value` is the DOM name of the key: "a" for a letter,
// "Control" for a modifier.
json key(const std::string& value, bool down) {
    return {{"type", "key"}, {"key", value}, {"down", down}};
}

// ---- Connecting -------------------------------------------------------------

TEST(PageConnect, SendsTheFormAndShowsTheViewerOnSuccess) {
    PageDriver page;
    open(page);
    // Any failure in here shows up again below, since the test goes on after a fatal assertion
    // inside the helper.
    connect_and_view(page);
    const auto call = page.wait_call("connect");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args["relay"], velto_test::kDefaultRelay);
    EXPECT_EQ(call->args["id"], "123456789");
    EXPECT_EQ(call->args["mode"], "code");
    EXPECT_EQ(call->args["secret"], "ABCD-2345");
    EXPECT_EQ(call->args["remember"], false);
    // The channel object reaches the back end as a marker with a string in it. Just the type of
    // that string is checked; the whole argument is printed if it is something else.
    EXPECT_TRUE(call->args["frames"]["__veltoChannel"].is_string()) << call->args.dump();
    EXPECT_FALSE(shown(page, "home"));
    EXPECT_TRUE(shown(page, "viewer-bar"));
    // Once connected, the focus is on the canvas so that typing goes to the remote side, the
    // secret is wiped from the form, and the button is usable again for the next attempt.
    EXPECT_EQ(page.eval("return [document.activeElement.id, "
                        "document.getElementById('remote-secret').value, "
                        "document.getElementById('connect-button').disabled];"),
              (json{"screen", "", false}));
    EXPECT_EQ(page.violations(), json::array());
}

// Connects with each combination of radio button and checkbox and looks at the mode and remember
// values that are sent. The connect call is answered with an error on purpose: the form then stays
// on screen and its contents can be checked afterwards.
TEST(PageConnect, ModeAndRememberFollowTheRadioButtons) {
    struct Case {
        const char* name;
        bool check_remember;
        bool back_to_code;
        const char* mode;
        bool remember;
    };
    // In the third case the box is ticked in password mode and then the mode goes back to code, so
    // `remember` must be sent as false even though the user ticked it. Going by the tick alone
    // would send true.
    for (const Case& c : {
             Case{"password remembered", true, false, "password", true},
             Case{"password not remembered", false, false, "password", false},
             Case{"back to code unchecks remember", true, true, "code", false},
         }) {
        SCOPED_TRACE(c.name);
        // A new page for each case, so that no radio button, tick or typed text carries over from
        // the case before.
        PageDriver page;
        open(page);
        page.answer_err("connect", "Parola yanlış.");
        ASSERT_TRUE(page.type_into("#remote-id", "123456789"));
        ASSERT_TRUE(page.type_into("#remote-secret", "secret-one"));
        ASSERT_TRUE(page.click("input[name=auth-mode][value=password]"));
        // The page has the click once the radio button is checked.
        ASSERT_TRUE(page.wait_until(
            "return document.querySelector('input[name=auth-mode][value=password]').checked;"));
        // The secret was typed in code mode. Switching the mode changes the field's type,
        // placeholder and label but must keep what was typed.
        EXPECT_EQ(page.eval("const s = document.getElementById('remote-secret');"
                            "return [s.type, s.placeholder, s.value, "
                            "document.getElementById('secret-label').textContent];"),
                  (json{"password", "Kalıcı parola", "secret-one", "Parola"}));
        if (c.check_remember) {
            ASSERT_TRUE(page.click("#remember"));
        }
        if (c.back_to_code) {
            ASSERT_TRUE(page.click("input[name=auth-mode][value=code]"));
            // The row is hidden in code mode, so a tick left in it would be invisible to the user;
            // the checkbox itself must be cleared too.
            EXPECT_FALSE(shown(page, "remember-row"));
            EXPECT_EQ(page.eval("return document.getElementById('remember').checked;"), false);
        }
        ASSERT_TRUE(page.click("#connect-button"));
        const auto call = page.wait_call("connect");
        ASSERT_TRUE(call);
        EXPECT_EQ(call->args["mode"], c.mode);
        EXPECT_EQ(call->args["remember"], c.remember);
        EXPECT_EQ(call->args["secret"], "secret-one");
        // The back end's error shows as received and the form keeps its values.
        wait_text(page, "connect-error", "Parola yanlış.");
        // After a failed attempt the secret stays, unlike after a successful one, so the user can
        // correct it and try again.
        EXPECT_EQ(page.eval("return [document.getElementById('remote-id').value, "
                            "document.getElementById('remote-secret').value, viewing()];"),
                  (json{"123456789", "secret-one", false}));
    }
}

// The connect call is held open so that the test controls what happens between the request and its
// answer: first a second submit, then an end of the connection that overtakes the answer.
TEST(PageConnect, OneAttemptAtATimeAndAnEndBeforeTheAnswerOpensNoViewer) {
    PageDriver page;
    open(page);
    page.hold("connect");
    ASSERT_TRUE(page.type_into("#remote-id", "123456789"));
    // The focus is still in the ID field after typing, so Return submits the form without a click
    // on the button.
    ASSERT_TRUE(page.key(keys::kReturn));
    const auto call = page.wait_call("connect");
    ASSERT_TRUE(call);
    EXPECT_EQ(page.eval("return document.getElementById('connect-button').disabled;"), true);
    ASSERT_TRUE(page.key(keys::kReturn));
    // Nothing is expected to happen, so there is no condition to wait for. Settling gives a second
    // call the time to arrive before the calls are counted.
    page.settle();
    EXPECT_EQ(page.calls("connect").size(), 1U) << "a second submit while connecting";

    // The order matters here: the end arrives while connect is still pending. The page has to
    // remember it, because the successful answer that follows would otherwise open a viewer on a
    // connection that is already over.
    page.emit("viewer-event", {{"kind", "ended"}, {"reason", "Karşı taraf bağlantıyı kapattı."}});
    page.settle();
    page.resolve(call->id, {{"ok", nullptr}});
    wait_text(page, "connect-error", "Karşı taraf bağlantıyı kapattı.");
    page.settle();
    // The late success must leave the page on the main screen, with the button enabled again for
    // another attempt.
    EXPECT_EQ(page.eval("return [viewing(), document.getElementById('connect-button').disabled];"),
              (json{false, false}));
}

TEST(PageConnect, AnEmptyIdIsStoppedByTheForm) {
    PageDriver page;
    open(page);
    ASSERT_TRUE(page.click("#connect-button"));
    // Gives a wrongly sent call time to show up; without it the empty list below would prove
    // little.
    page.settle();
    EXPECT_TRUE(page.calls("connect").empty());
}

// A frame message of a `width`x`height` picture, each rectangle in one colour.
struct Rect {
    // Position and size in pixels, in the order in which they are written to the message.
    std::uint32_t x, y, w, h;
    std::array<std::uint8_t, 4> rgba;
};
// Builds the message in C++ for sending over the channel, in the same layout as the script's
// `frame`. The header is four words: width, height, a word set to 1, and the number of rectangles.
// Each rectangle follows as four words and then w * h pixels of four bytes. A 6x4 picture in one
// rectangle takes 16 + 16 + 96 = 128 bytes. The two builders must change together.
std::vector<std::uint8_t> frame(std::uint32_t width, std::uint32_t height,
                                const std::vector<Rect>& rects) {
    std::vector<std::uint8_t> out;
    const auto word = [&](std::uint32_t v) {
        // Writes the low byte first whatever the byte order of the machine: 258 becomes 2, 1, 0,
        // 0. The script side writes the same order by passing `true` to `setUint32`.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    word(width);
    word(height);
    word(1);
    word(static_cast<std::uint32_t>(rects.size()));
    for (const Rect& r : rects) {
        word(r.x);
        word(r.y);
        word(r.w);
        word(r.h);
        // A rectangle with a width or height of zero still gets its four words but no pixels,
        // which the zero-size cases rely on.
        for (std::uint32_t p = 0; p < r.w * r.h; ++p)
            out.insert(out.end(), r.rgba.begin(), r.rgba.end());
    }
    return out;
}

// ---- Frames -----------------------------------------------------------------

TEST(PageFrames, MessagesOnTheConnectionsChannelPaintTheCanvas) {
    PageDriver page;
    open(page);
    connect_and_view(page);
    // These messages travel over the channel that was passed in the connect call, unlike the ones
    // other tests hand to `onFrameMessage` directly.
    page.send_frame(frame(6, 4, {{0, 0, 6, 4, {0, 0, 255, 255}}}));
    // Malformed messages between good ones: dropped whole, the channel goes on.
    auto overclaim = frame(6, 4, {{0, 0, 1, 1, {9, 9, 9, 255}}});
    // Byte 12 is the low byte of the rectangle count. The message now claims two rectangles and
    // carries one, so even its intact first rectangle must not be drawn.
    overclaim[12] = 2;
    page.send_frame(overclaim);
    // Ten bytes end in the middle of the 16-byte header, so the rectangle count is not even there
    // to be read.
    page.send_frame(std::vector<std::uint8_t>(overclaim.begin(), overclaim.begin() + 10));
    // The first rectangle has zero width and is passed over; the second, a red pixel in the bottom
    // right corner, is what the wait below looks for.
    page.send_frame(frame(6, 4, {{0, 0, 0, 4, {9, 9, 9, 255}}, {5, 3, 1, 1, {255, 0, 0, 255}}}));
    const std::string probe = kFrameBuilder + "return [pixel(0, 0), pixel(5, 3)];";
    // Messages arrive some time after they are sent. This pixel turns red with the last message
    // alone, so once it has, the ones before it have been dealt with.
    ASSERT_TRUE(page.wait_until(kFrameBuilder + "return pixel(5, 3)[0] === 255;"));
    // Blue at (0, 0) comes from the first message. A 9 there would mean that the rectangle of the
    // message with the wrong count was drawn after all.
    EXPECT_EQ(page.eval(probe), (json{{0, 0, 255, 255}, {255, 0, 0, 255}}));
    EXPECT_EQ(page.eval("const c = document.getElementById('screen'); return [c.width, c.height];"),
              (json{6, 4}));
}

TEST(PageFrames, RectanglesDrawAndANewSizeClearsTheCanvas) {
    PageDriver page;
    open(page);
    // The rectangles of one message are painted in order, the later over the earlier. The red one
    // covers x 2 to 3 and y 1 to 2, so (2, 1) and (3, 2) are its corners and (4, 1) lies just
    // outside. The padded array has three bytes before the message and four after it; reading from
    // the start of the buffer instead of the view's own offset would give a wrong size and wrong
    // pixels.
    const json drawn = frame_eval(page, R"JS(
      onFrameMessage(frame(8, 4, [[0, 0, 8, 4, [10, 20, 30, 255]], [2, 1, 2, 2, [200, 0, 0, 255]]]));
      const first = [pixel(0, 0), pixel(2, 1), pixel(3, 2), pixel(4, 1)];
      // A typed view over a larger buffer is drawn from its own bytes.
      const inner = frame(8, 4, [[5, 0, 1, 1, [0, 250, 0, 255]]]);
      const padded = new Uint8Array(inner.length + 7);
      padded.set(inner, 3);
      onFrameMessage(padded.subarray(3, 3 + inner.length));
      const partial = [pixel(5, 0), pixel(0, 0)];
      onFrameMessage(frame(6, 6, []));
      const canvas = document.getElementById('screen');
      return {first, partial, size: [canvas.width, canvas.height], cleared: pixel(0, 0)};
    )JS");
    EXPECT_EQ(drawn["first"],
              (json{{10, 20, 30, 255}, {200, 0, 0, 255}, {200, 0, 0, 255}, {10, 20, 30, 255}}));
    // A message of the same size paints over what is there: (0, 0) keeps the colour from the first
    // frame.
    EXPECT_EQ(drawn["partial"], (json{{0, 250, 0, 255}, {10, 20, 30, 255}}));
    // The 6x6 message has no rectangles at all, yet it must still resize the canvas.
    EXPECT_EQ(drawn["size"], (json{6, 6}));
    // Transparent black, the state of a canvas that has just been given a new size. The old
    // picture must not show through.
    EXPECT_EQ(drawn["cleared"], (json{0, 0, 0, 0}));
}

// Feeds one bad message per case between two good frames and checks three things: the handler does
// not throw, the picture is left as it should be, and the next good frame still draws.
TEST(PageFrames, MalformedMessagesAreDroppedAndTheNextFrameDraws) {
    // Each starts from a 4x4 canvas in blue; a good red frame follows it.
    struct Case {
        const char* name;
        // A JavaScript expression that is pasted as the argument of a call. It has to be one
        // expression, which is why the cases that patch a message wrap their statements in a
        // function that is called on the spot.
        const char* message;
        json after;  // pixel (0, 0) after the bad message
    };
    const json blue = {0, 0, 255, 255};
    // The cut-off points follow from the layout. Twelve bytes are short of the 16-byte header.
    // Forty bytes hold the header, the rectangle's four words and 8 of its 64 pixel bytes. Offset
    // 24 is the rectangle's width: with 0xffffffff there and a height of 1, the message claims
    // 17179869180 pixel bytes and holds 4.
    for (const Case& c : {
             Case{"shorter than the header", "frame(4, 4, []).subarray(0, 12)", blue},
             Case{"more rectangles claimed than sent",
                  "(() => { const b = frame(4, 4, [[0, 0, 1, 1, [9, 9, 9, 255]]]);"
                  " new DataView(b.buffer).setUint32(12, 2, true); return b; })()",
                  blue},
             Case{"pixels cut short", "frame(4, 4, [[0, 0, 4, 4, [9, 9, 9, 255]]]).subarray(0, 40)",
                  blue},
             Case{"huge rectangle over a short message",
                  "(() => { const b = frame(4, 4, [[0, 0, 1, 1, [9, 9, 9, 255]]]);"
                  " new DataView(b.buffer).setUint32(24, 0xffffffff, true); return b; })()",
                  blue},
             Case{"zero-size rectangles are skipped",
                  "frame(4, 4, [[0, 0, 0, 3, [9, 9, 9, 255]], [0, 0, 3, 0, [9, 9, 9, 255]],"
                  " [1, 1, 1, 1, [0, 255, 0, 255]]])",
                  blue},
             Case{"not bytes", "'a text message'", blue},
         }) {
        SCOPED_TRACE(c.name);
        PageDriver page;
        open(page);
        // The bad call is wrapped in a try so that an exception comes back as a value. It would
        // otherwise end the script before the pixels are read and the next frame is drawn.
        const json result = frame_eval(page, std::string(R"JS(
          onFrameMessage(frame(4, 4, [[0, 0, 4, 4, [0, 0, 255, 255]]]));
          let threw = null;
          try { onFrameMessage()JS") + c.message +
                                                 R"JS(); } catch (e) { threw = String(e); }
          const after = pixel(0, 0), inner = pixel(1, 1);
          onFrameMessage(frame(4, 4, [[0, 0, 4, 4, [255, 0, 0, 255]]]));
          return {threw, after, inner, next: pixel(3, 3)};
        )JS");
        // Null means that nothing was thrown; a text here is the exception that came out of the
        // handler.
        EXPECT_EQ(result["threw"], nullptr);
        EXPECT_EQ(result["after"], c.after);
        // The corner opposite to (0, 0), so the good frame has to have been painted across the
        // whole canvas.
        EXPECT_EQ(result["next"], (json{255, 0, 0, 255}));
        // Goes by the start of the case's name, so renaming that case would silently switch this
        // check off. Pixel (1, 1) belongs to the third rectangle, which must be drawn although the
        // two before it are empty.
        if (std::string(c.name).starts_with("zero")) {
            EXPECT_EQ(result["inner"], (json{0, 255, 0, 255})) << "the good rectangle after them";
        }
    }
}

// ---- The viewer -------------------------------------------------------------

TEST(PageViewer, InfoFillsTheNameAndTheMonitorList) {
    PageDriver page;
    open(page);
    page.answer_ok("select_monitor");
    connect_and_view(page);
    // The name contains markup. It has to appear literally, as the wait below expects, and must
    // not become an element, as the query for a `b` in it checks.
    page.emit("viewer-event",
              {{"kind", "info"},
               {"info",
                {{"name", "<b>ofis</b>"},
                 {"os", "Linux"},
                 {"monitors", {{{"name", "DP-1"}, {"width", 2560}, {"height", 1440}}}},
                 {"shared", 0}}}});
    wait_text(page, "remote-name", "<b>ofis</b> · Linux");
    EXPECT_FALSE(shown(page, "monitor")) << "one monitor shows no list";
    EXPECT_EQ(page.eval("return document.querySelector('#remote-name b');"), nullptr);

    page.emit("viewer-event", {{"kind", "info"},
                               {"info",
                                {{"name", "ofis"},
                                 {"os", "Linux"},
                                 {"monitors",
                                  {{{"name", ""}, {"width", 1920}, {"height", 1080}},
                                   {{"name", "HDMI-1"}, {"width", 1280}, {"height", 1024}},
                                   {{"name", ""}, {"width", 800}, {"height", 600}}}},
                                 {"shared", 2}}}});
    // The list is rebuilt some time after the event, so its length is what tells that the second
    // message has been taken in.
    ASSERT_TRUE(page.wait_until("return document.getElementById('monitor').options.length === 3;"));
    EXPECT_TRUE(shown(page, "monitor"));
    // An unnamed monitor is labelled with its position counted from 1, while `shared` counts from
    // 0. So `shared` 2 selects the third entry, which is labelled "Ekran 3" and has the value "2".
    EXPECT_EQ(page.eval("const m = document.getElementById('monitor');"
                        "return {labels: [...m.options].map((o) => o.textContent), "
                        "value: m.value};"),
              (json{{"labels", {"Ekran 1 (1920×1080)", "HDMI-1 (1280×1024)", "Ekran 3 (800×600)"}},
                    {"value", "2"}}));
    // Setting `value` from a script fires no change event, so the test dispatches one as a user's
    // choice would.
    page.eval(
        "const m = document.getElementById('monitor'); m.value = '1';"
        "m.dispatchEvent(new Event('change')); return null;");
    const auto call = page.wait_call("select_monitor");
    ASSERT_TRUE(call);
    // The index goes out as a number although the option's value is a string; comparing with "1"
    // would fail.
    EXPECT_EQ(call->args, (json{{"index", 1}}));
}

// Follows the permissions through the whole cycle: assumed at first, taken away, answered in
// several ways, asked for with an error, and granted again. Input must flow just while control is
// held.
TEST(PageViewer, PermissionsAnswersAndRequests) {
    PageDriver page;
    open(page);
    connect_and_view(page);
    // Control counts as granted until the host reports something else, so input works from the
    // first moment.
    EXPECT_EQ(text(page, "permission-control-state"), "Var");
    EXPECT_FALSE(shown(page, "view-only-badge"));

    // Without control nothing is sent, and the badge and the request button show.
    page.emit("viewer-event", {{"kind", "permissions"}, {"control", false}, {"elevated", false}});
    ASSERT_TRUE(wait_text(page, "permission-control-state", "Yok"));
    EXPECT_TRUE(shown(page, "view-only-badge"));
    ASSERT_TRUE(page.click("#screen"));
    ASSERT_TRUE(page.type("x"));
    // Leaves time for a stray record from the click or the key before checking that there is none.
    page.settle();
    EXPECT_TRUE(inputs(page).empty()) << json(inputs(page)).dump();

    struct Answer {
        json payload;
        const char* note;
    };
    // Known permissions and reasons are turned into full sentences. The last case has neither: the
    // permission's own name is shown with a general refusal. The reason "constructor" is a
    // property that every plain JavaScript object inherits, so a careless lookup in a table of
    // texts would find a function there instead of nothing.
    for (const Answer& a : {
             Answer{{{"permission", "control"}, {"granted", true}},
                    "Klavye ve fare kontrolü: izin verildi."},
             Answer{{{"permission", "control"}, {"granted", false}, {"reason", "declined"}},
                    "Klavye ve fare kontrolü: Karşı taraf izin vermedi."},
             Answer{{{"permission", "elevated"}, {"granted", false}, {"reason", "unsupported"}},
                    "Yönetici yetkisi: Bu bilgisayar bu yetkiyi henüz veremiyor: bunun için bir "
                    "sistem hizmeti gerekiyor."},
             Answer{{{"permission", "control"}, {"granted", false}, {"reason", "pending"}},
                    "Klavye ve fare kontrolü: Önceki istek hâlâ yanıt bekliyor."},
             Answer{{{"permission", "odd"}, {"granted", false}, {"reason", "constructor"}},
                    "odd: izin verilmedi."},
         }) {
        // Closed before each answer, so that finding it open afterwards shows that this answer
        // opened it.
        page.eval("document.getElementById('permission-menu').open = false; return null;");
        // Copied because the case is const and the event needs its `kind` added.
        json payload = a.payload;
        payload["kind"] = "permissionAnswer";
        page.emit("viewer-event", payload);
        wait_text(page, "permission-note", a.note);
        EXPECT_EQ(page.eval("return document.getElementById('permission-menu').open;"), true);
    }

    page.answer_err("request_permission", "Bağlantı yok.");
    // The bar has hidden meanwhile: approaching the top edge brings it back.
    const auto request_button = page.centre("#permission-control");
    ASSERT_TRUE(request_button);
    // The button's x is kept while y goes to 20, near the top edge of the page, so the pointer is
    // already above the bar when it slides in.
    page.pointer(request_button->first, 20);
    ASSERT_TRUE(page.wait_until(
        "return !document.getElementById('viewer-bar').classList.contains('hidden');"));
    ASSERT_TRUE(page.click("#permission-control"));
    const auto request = page.wait_call("request_permission");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->args, (json{{"kind", "control"}}));
    // An error from the request itself appears in the same place as the host's answers.
    wait_text(page, "permission-note", "Bağlantı yok.");

    page.emit("viewer-event", {{"kind", "permissions"}, {"control", true}, {"elevated", true}});
    ASSERT_TRUE(wait_text(page, "permission-elevated-state", "Var"));
    EXPECT_FALSE(shown(page, "view-only-badge"));
    EXPECT_FALSE(shown(page, "permission-control"));
    // The menu opened with the last answer and would stay over the page; it is closed before the
    // click on the canvas.
    page.eval("document.getElementById('permission-menu').open = false; return null;");
    ASSERT_TRUE(page.click("#screen"));
    page.wait_until("return true;");
    // No `skip` is passed, so this covers the test from its start. The click and the "x" made
    // without control must be missing, and just the latest click may appear.
    EXPECT_EQ(presses(page), (std::vector<json>{button(0, true), button(0, false)}));
}

// Leaving is driven by the back end: the button sends the request, and the page changes screens
// when the end is reported. The second half checks that nothing from the old connection colours
// the next attempt.
TEST(PageViewer, DisconnectWaitsForTheEndAndTheNextConnectionStartsFresh) {
    PageDriver page;
    open(page);
    page.answer_ok("disconnect");
    connect_and_view(page);
    page.emit("viewer-event", {{"kind", "permissions"}, {"control", false}, {"elevated", false}});
    ASSERT_TRUE(wait_text(page, "permission-control-state", "Yok"));
    ASSERT_TRUE(page.click("#disconnect"));
    ASSERT_TRUE(page.wait_call("disconnect"));
    EXPECT_TRUE(page.eval("return viewing();") == true) << "left before the end arrived";
    page.emit("viewer-event", {{"kind", "ended"}, {"reason", "Bağlantı kapatıldı."}});
    wait_text(page, "connect-error", "Bağlantı kapatıldı.");
    EXPECT_EQ(page.eval("return viewing();"), false);
    EXPECT_TRUE(shown(page, "home"));

    // A new attempt empties the error and resets the permissions before the host reports.
    page.hold("connect");
    ASSERT_TRUE(page.type_into("#remote-id", "987654321"));
    ASSERT_TRUE(page.click("#connect-button"));
    // The 2 asks for the second connect call; the first one was made by `connect_and_view` and
    // would satisfy a plain wait at once.
    ASSERT_TRUE(page.wait_call("connect", 2));
    EXPECT_EQ(text(page, "connect-error"), "");
    // The last connection ended with control refused, shown as "Yok". With connect still held, no
    // host has reported yet, so the state must be back at its starting value.
    EXPECT_EQ(text(page, "permission-control-state"), "Var");
}

// What the viewer shows of a connection: its canvas size, the remote name, the waiting line,
// whether the stage's note and the live mark show.
json viewer_state(PageDriver& page) {
    // Returns everything in one object, so a test can compare the whole state at one moment and a
    // difference in any part is printed together with the rest.
    return page.eval(
        "const c = document.getElementById('screen');"
        "return {size: [c.width, c.height],"
        " name: document.getElementById('remote-name').textContent,"
        " status: document.getElementById('viewer-status').textContent,"
        " note: !document.getElementById('stage-note').hidden,"
        " dot: !document.getElementById('live-dot').hidden};");
}

TEST(PageViewer, ANewConnectionShowsNothingOfTheLastUntilItsFirstPicture) {
    // The first connection's picture: (40, 90, 160) all over.
    constexpr std::uint32_t kFirstPicture = 0x285aa0;
    PageDriver page;
    open(page);
    connect_and_view(page);
    // Gives the first connection a name as well as a picture, so that there is something of both
    // that could wrongly remain.
    page.emit("viewer-event", {{"kind", "info"},
                               {"info",
                                {{"name", "Ofis"},
                                 {"os", "Linux"},
                                 {"monitors", {{{"name", ""}, {"width", 200}, {"height", 100}}}},
                                 {"shared", 0}}}});
    wait_text(page, "remote-name", "Ofis · Linux");
    EXPECT_EQ(viewer_state(page), (json{{"size", {200, 100}},
                                        {"name", "Ofis · Linux"},
                                        {"status", ""},
                                        {"note", false},
                                        {"dot", true}}));
    // Counts pixels of the picture's colour in a capture of the window. This proves that the
    // picture can be seen on screen, and it makes the zero count further down meaningful.
    EXPECT_GT(velto_test::count_rgb(page.save(kOutput, "viewer-first-picture"), kFirstPicture),
              1000U);

    // Left: nothing of it stays behind the main screen.
    page.emit("viewer-event", {{"kind", "ended"}, {"reason", "Bağlantı kapatıldı."}});
    ASSERT_TRUE(page.wait_until("return !viewing();"));
    // A canvas of 0x0 holds no pixels, so the old picture is gone and not merely covered by the
    // main screen.
    EXPECT_EQ(viewer_state(page)["size"], (json{0, 0}));
    EXPECT_EQ(viewer_state(page)["name"], "");

    // The next one waits for the other side's approval: an empty stage that says so.
    ASSERT_TRUE(page.type_into("#remote-secret", "WXYZ-2345"));
    ASSERT_TRUE(page.click("#connect-button"));
    ASSERT_TRUE(page.wait_call("connect", 2));
    ASSERT_TRUE(page.wait_until("return viewing();"));
    // The viewer is open but no frame has arrived: the note with the waiting line is shown and the
    // live mark is not.
    EXPECT_EQ(viewer_state(page), (json{{"size", {0, 0}},
                                        {"name", ""},
                                        {"status", "Karşı tarafın onayı bekleniyor…"},
                                        {"note", true},
                                        {"dot", false}}));
    const auto waiting = page.save(kOutput, "viewer-waiting");
    // Checks the window itself, beyond what the page's own elements say: not one pixel of the old
    // picture may be on screen.
    EXPECT_EQ(velto_test::count_rgb(waiting, kFirstPicture), 0U);
    EXPECT_EQ(page.eval("return document.activeElement.id;"), "screen");

    // Refused: back on the main screen with the reason, the canvas still empty, the focus in the
    // ID field.
    page.emit("viewer-event", {{"kind", "ended"}, {"reason", "Karşı taraf izin vermedi."}});
    ASSERT_TRUE(page.wait_until("return !viewing();"));
    wait_text(page, "connect-error", "Karşı taraf izin vermedi.");
    EXPECT_EQ(viewer_state(page)["size"], (json{0, 0}));
    EXPECT_EQ(page.eval("return document.activeElement.id;"), "remote-id");

    // With a password there is no approval to wait for, only the picture; the first one ends
    // the wait and lights the live mark.
    page.eval(
        "setAuthMode('password'); document.getElementById('remote-secret').value = 'parola 1234';"
        "return null;");
    ASSERT_TRUE(page.click("#connect-button"));
    ASSERT_TRUE(page.wait_call("connect", 3));
    ASSERT_TRUE(page.wait_until("return viewing();"));
    EXPECT_EQ(viewer_state(page)["status"], "Karşı tarafın ekranı bekleniyor…");
    page.send_frame(frame(6, 4, {{0, 0, 6, 4, {0, 0, 255, 255}}}));
    ASSERT_TRUE(page.wait_until("return !document.getElementById('live-dot').hidden;"));
    // The first picture alone ends the wait. The name is still empty because no info event has
    // come for this connection.
    EXPECT_EQ(
        viewer_state(page),
        (json{{"size", {6, 4}}, {"name", ""}, {"status", ""}, {"note", false}, {"dot", true}}));
}

TEST(PageViewer, TheBarHidesAfterAWhileUnlessTheMenuIsOpen) {
    PageDriver page;
    open(page);
    connect_and_view(page);
    EXPECT_EQ(page.eval("return document.getElementById('viewer-bar').classList.contains("
                        "'hidden');"),
              false);
    // Away from the bar it hides; approaching the top edge shows it again.
    const auto canvas = page.centre("#screen");
    ASSERT_TRUE(canvas);
    // Moves to a point below the middle of the canvas, which also counts as leaving the bar if the
    // pointer was over it.
    page.pointer(canvas->first, canvas->second + 30);
    ASSERT_TRUE(page.wait_until(
        "return document.getElementById('viewer-bar').classList.contains('hidden');"));
    page.pointer(canvas->first + 200, 20);
    ASSERT_TRUE(page.wait_until(
        "return !document.getElementById('viewer-bar').classList.contains('hidden');"));
    // An open permission menu keeps it.
    page.eval("document.getElementById('permission-menu').open = true; return null;");
    page.pointer(canvas->first, canvas->second + 30);
    // Staying visible is not a change that could be waited for, so the test lets a fixed three
    // seconds pass and then looks.
    page.eval("await new Promise((done) => setTimeout(done, 3000)); return null;");
    EXPECT_EQ(page.eval("return document.getElementById('viewer-bar').classList.contains("
                        "'hidden');"),
              false);
}

// ---- Input ------------------------------------------------------------------

TEST(PageInput, PointerKeysAndWheelGoOutInOrder) {
    PageDriver page;
    open(page);
    connect_and_view(page);
    // The canvas is scaled and placed by the page's layout, so the test asks for its box instead
    // of assuming one.
    const json box = page.eval(
        "const r = document.getElementById('screen').getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height];");
    ASSERT_TRUE(box.is_array());
    // A quarter of the way in on both axes.
    const int x = static_cast<int>(std::lround(box[0].get<double>() + box[2].get<double>() / 4));
    const int y = static_cast<int>(std::lround(box[1].get<double>() + box[3].get<double>() / 4));
    page.pointer(x, y);
    page.button(true);
    page.button(false);
    ASSERT_TRUE(page.type("ab"));
    // Key presses travel apart from the script below: let them arrive first.
    for (int i = 0; i < 200 && presses(page).size() < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One event for each unit a wheel event can use: lines, pages and pixels. All go out in
    // pixels, as expected below: 3 lines become 120 (40 each), minus 1 page becomes -400, and 7
    // pixels stay 7.
    page.eval(
        "const s = document.getElementById('screen');"
        "s.dispatchEvent(new WheelEvent('wheel', {deltaY: 3, deltaMode: 1, cancelable: true}));"
        "s.dispatchEvent(new WheelEvent('wheel', {deltaX: -1, deltaMode: 2, cancelable: true}));"
        "s.dispatchEvent(new WheelEvent('wheel', {deltaY: 7, deltaMode: 0, cancelable: true}));"
        "return null;");
    ASSERT_TRUE(page.wait_until("return true;"));
    page.settle();

    const auto all = inputs(page);
    // The press carries its own move, sent at once and just before it.
    std::size_t press = all.size();
    // Finds the first press of the button. If there is none, `press` keeps the list's size and the
    // assertion after the loop fails with the full list.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == button(0, true)) {
            press = i;
            break;
        }
    }
    ASSERT_LT(press, all.size()) << json(all).dump();
    // Must hold before `press - 1` is used: the index is unsigned and would wrap around at zero.
    ASSERT_GT(press, 0U);
    EXPECT_EQ(all[press - 1]["type"], "move");
    // Positions are sent as fractions of the canvas, from 0 to 1. The tolerance of 0.02 takes up
    // the rounding to whole pixels.
    EXPECT_NEAR(all[press - 1]["x"].get<double>(), 0.25, 0.02);
    EXPECT_NEAR(all[press - 1]["y"].get<double>(), 0.25, 0.02);
    EXPECT_EQ(presses(page), (std::vector<json>{button(0, true),
                                                button(0, false),
                                                key("a", true),
                                                key("a", false),
                                                key("b", true),
                                                key("b", false),
                                                {{"type", "wheel"}, {"dx", 0}, {"dy", 120}},
                                                {{"type", "wheel"}, {"dx", -400}, {"dy", 0}},
                                                {{"type", "wheel"}, {"dx", 0}, {"dy", 7}}}));
}

TEST(PageInput, KeysInThePermissionMenuStayInThePage) {
    PageDriver page;
    open(page);
    connect_and_view(page);
    // Gives the focus to a button inside the open menu, so the key that follows is typed into the
    // page and not into the canvas.
    page.eval(
        "document.getElementById('permission-menu').open = true;"
        "document.getElementById('permission-elevated').focus(); return null;");
    ASSERT_TRUE(page.type("q"));
    page.settle();
    EXPECT_TRUE(inputs(page).empty()) << json(inputs(page)).dump();
    // Composition keys are not sent either.
    page.eval(
        "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', isComposing: true}));"
        "document.getElementById('screen').focus(); return null;");
    page.settle();
    EXPECT_TRUE(inputs(page).empty()) << json(inputs(page)).dump();
}

// Presses one key (none for keysym 0) while `modifiers` are held down, then lets them all go,
// last pressed first.
bool chord(PageDriver& page, const std::vector<std::uint32_t>& modifiers, std::uint32_t keysym) {
    bool ok = true;
    // The driver call stands to the left of `&&`, so it is made even after an earlier one failed.
    // The other way round, a failure would skip the releases below and leave modifiers held down
    // for the rest of the test.
    for (const std::uint32_t m : modifiers) ok = page.key_state(m, true) && ok;
    if (keysym != 0) ok = page.key(keysym) && ok;
    // Walks the list backwards, as fingers usually leave a chord: for Control and Alt, Alt comes
    // up first.
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m)
        ok = page.key_state(*m, false) && ok;
    return ok;
}

// X11 keysyms, which is what the driver takes. Printable ASCII characters have their own code as
// keysym, so 'c' can be passed as it is.
constexpr std::uint32_t kControl = 0xffe3;  // Control_L
constexpr std::uint32_t kAlt = 0xffe9;      // Alt_L
constexpr std::uint32_t kHome = 0xff50;

// Moves the keyboard between the remote screen and the bar in all the ways the page offers, and
// checks after each move where keys end up. `before` marks the records sent before the first
// chord, so later comparisons cover just what came after.
TEST(PageInput, TheChordTakesTheKeyboardToTheBarWhoseKeysStayInThePage) {
    PageDriver page;
    open(page);
    connect_and_view(page);
    ASSERT_TRUE(page.wait_until("return document.activeElement.id === 'screen';"));
    const auto canvas = page.centre("#screen");
    ASSERT_TRUE(canvas);
    // The pointer away from the bar, which then hides.
    page.pointer(canvas->first, canvas->second + 30);
    ASSERT_TRUE(page.wait_until(
        "return document.getElementById('viewer-bar').classList.contains('hidden');"));

    // Control and Alt go out with the key they modify, or alone when let go alone.
    ASSERT_TRUE(chord(page, {kControl}, 'c'));
    ASSERT_TRUE(chord(page, {kAlt}, 0));  // keysym 0: no key between press and release
    // `heldKeys` is the page's own record of keys that are down. Once it is empty, the page has
    // seen all the releases.
    ASSERT_TRUE(page.wait_until("return heldKeys.size === 0;"));
    page.settle();
    // The modifiers are sent in the order in which they were pressed and released, around the key
    // they belong to.
    EXPECT_EQ(presses(page),
              (std::vector<json>{key("Control", true), key("c", true), key("c", false),
                                 key("Control", false), key("Alt", true), key("Alt", false)}));

    // Ctrl+Alt+Home: none of its keys go out; the bar shows with the focus on its first control.
    const std::size_t before = inputs(page).size();
    ASSERT_TRUE(chord(page, {kControl, kAlt}, kHome));
    ASSERT_TRUE(page.wait_until("return document.activeElement.closest('#viewer-bar') !== null;"));
    // The first control in the bar is the `summary` element, which has no id here, so it is
    // recognised by its tag.
    EXPECT_EQ(page.eval("return document.activeElement.tagName;"), "SUMMARY");
    EXPECT_EQ(page.eval("return document.getElementById('viewer-bar').classList.contains("
                        "'hidden');"),
              false);
    // In the bar keys work the page: Tab walks it, and the bar stays while it has the focus.
    ASSERT_TRUE(page.key(keys::kTab));
    ASSERT_TRUE(page.wait_until("return document.activeElement.id === 'fullscreen';"));
    ASSERT_TRUE(page.type("q"));
    // Three seconds, the same span as in the test of the hiding bar. The pointer is away from the
    // bar and no menu was opened, so the focus is what keeps it visible.
    page.eval("await new Promise((done) => setTimeout(done, 3000)); return null;");
    EXPECT_EQ(page.eval("return document.getElementById('viewer-bar').classList.contains("
                        "'hidden');"),
              false);
    // Escape gives the keyboard back to the remote screen, and keys go out again.
    ASSERT_TRUE(page.key(keys::kEscape));
    ASSERT_TRUE(page.wait_until("return document.activeElement.id === 'screen';"));
    ASSERT_TRUE(page.type("x"));
    ASSERT_TRUE(page.wait_until("return heldKeys.size === 0;"));
    page.settle();
    // The chord, the Tab, the "q" and the Escape fall into this range too. None of them may
    // appear: just the "x" typed after the return to the canvas.
    EXPECT_EQ(presses(page, before), (std::vector<json>{key("x", true), key("x", false)}));

    // The chord again, and again from the bar: back to the remote screen.
    ASSERT_TRUE(chord(page, {kControl, kAlt}, kHome));
    ASSERT_TRUE(page.wait_until("return document.activeElement.tagName === 'SUMMARY';"));
    ASSERT_TRUE(chord(page, {kControl, kAlt}, kHome));
    ASSERT_TRUE(page.wait_until("return document.activeElement.id === 'screen';"));
    // A click on the canvas gives it back too.
    ASSERT_TRUE(chord(page, {kControl, kAlt}, kHome));
    ASSERT_TRUE(page.wait_until("return document.activeElement.tagName === 'SUMMARY';"));
    ASSERT_TRUE(page.click("#screen"));
    ASSERT_TRUE(page.wait_until("return document.activeElement.id === 'screen';"));
    page.settle();
    std::vector<json> keys_sent;
    // The click on the canvas adds button records of its own, so the keys are picked out. After
    // three more chords the list must still hold nothing but the one "x".
    for (const json& record : presses(page, before)) {
        if (record["type"] == "key") keys_sent.push_back(record);
    }
    EXPECT_EQ(keys_sent, (std::vector<json>{key("x", true), key("x", false)}));
}

// A press whose release the canvas never receives would leave a button or key stuck on the remote
// side. Four ways for that to happen are tried in turn, and each must end in a release record.
TEST(PageInput, HeldButtonsAndKeysAreReleased) {
    PageDriver page;
    open(page);
    connect_and_view(page);
    const auto canvas = page.centre("#screen");
    ASSERT_TRUE(canvas);

    // Pressed on the canvas, released well outside it.
    page.pointer(canvas->first, canvas->second);
    page.button(true);
    // The canvas no longer lies under the pointer when the button comes up, so the page has to
    // follow the release beyond the canvas.
    page.pointer(canvas->first + 250, canvas->second + 150);
    page.button(false);
    ASSERT_TRUE(page.wait_until("return document.getElementById('screen').matches(':focus');"));
    page.settle();
    EXPECT_EQ(presses(page), (std::vector<json>{button(0, true), button(0, false)}));

    // A key held while the window loses the focus is released on the remote side.
    const std::size_t before = inputs(page).size();
    ASSERT_TRUE(page.key_state('k', true));
    ASSERT_TRUE(page.wait_until("return document.hasFocus();"));
    page.settle();
    page.focus_away();
    ASSERT_TRUE(page.wait_until("return !document.hasFocus();"));
    // The physical release happens while another window has the focus, so this page does not get
    // it. The release record has to come from the loss of focus itself.
    ASSERT_TRUE(page.key_state('k', false));
    page.settle();
    const auto after = presses(page, before);
    // Makes the two lookups below valid and prints what was sent if there are too few.
    ASSERT_GE(after.size(), 2U) << json(after).dump();
    EXPECT_EQ(after[0], key("k", true));
    EXPECT_EQ(after[1], key("k", false));

    page.focus_back();
    ASSERT_TRUE(page.wait_until("return document.hasFocus();"));

    // A key pressed on the canvas and released while the focus is in the
    // permission menu (whose keys stay in the page) is released remotely too.
    ASSERT_TRUE(page.click("#screen"));
    page.settle();
    // Taken after the click that gives the canvas the focus, so the click's own records stay out
    // of the comparison.
    const std::size_t in_menu = inputs(page).size();
    ASSERT_TRUE(page.key_state('m', true));
    // The page must have registered the press before the focus moves, or the key would go down in
    // the menu and the case would not be tested.
    ASSERT_TRUE(page.wait_until("return heldKeys.size === 1;"));
    page.eval(
        "document.getElementById('permission-menu').open = true;"
        "document.getElementById('permission-elevated').focus(); return null;");
    ASSERT_TRUE(page.key_state('m', false));
    ASSERT_TRUE(page.wait_until("return heldKeys.size === 0;"));
    page.settle();
    EXPECT_EQ(presses(page, in_menu), (std::vector<json>{key("m", true), key("m", false)}));
    page.eval("document.getElementById('permission-menu').open = false; return null;");

    // A key still held when the viewer closes is released too.
    ASSERT_TRUE(page.click("#screen"));
    page.settle();
    const std::size_t held = inputs(page).size();
    ASSERT_TRUE(page.key_state('j', true));
    ASSERT_TRUE(page.wait_until("return heldKeys.size === 1;"));
    page.emit("viewer-event", {{"kind", "ended"}, {"reason", "Bağlantı kapatıldı."}});
    ASSERT_TRUE(page.wait_until("return !viewing();"));
    ASSERT_TRUE(page.key_state('j', false));
    page.settle();
    // Exactly one release: it is sent when the viewer closes, and the real release afterwards must
    // not add a second.
    EXPECT_EQ(presses(page, held), (std::vector<json>{key("j", true), key("j", false)}));
}

// The counterpart to released keys: a release may be sent just for a press that was sent before
// it. Return is pressed while the form is showing and let go once the viewer is open, so the page
// gets the two halves on different screens.
TEST(PageInput, AReleaseWhosePressWasNotSentSendsNothing) {
    // A screen of the test's own without key repeat: the key stays down once.
    const velto_test::OwnDisplay screen;
    ASSERT_FALSE(screen.display().empty());
    // Turns off key repeat on this display alone. With repeat on, the held Return would produce
    // further presses over the open viewer, and those would count as pressed there.
    velto_test::ChildProcess no_repeat("/usr/bin/xset", {"-display", screen.display(), "r", "off"});
    ASSERT_EQ(no_repeat.wait_exit(), 0) << no_repeat.errors();
    PageDriver page(velto_test::PageOptions{.display = screen.display()});
    open(page);
    // The steps of `connect_and_view` are not used here because it submits with a click, while
    // this test needs the Return key to do it.
    page.answer_ok("connect");
    ASSERT_TRUE(page.type_into("#remote-id", "123456789"));
    ASSERT_TRUE(page.type_into("#remote-secret", "ABCD-2345"));
    // Return pressed in the form connects; it comes up over the viewer, which never sent it.
    ASSERT_TRUE(page.key_state(keys::kReturn, true));
    // The key is still down here. Letting go before the viewer opens would deliver the release to
    // the form and test nothing.
    ASSERT_TRUE(page.wait_until("return viewing();"));
    ASSERT_TRUE(page.key_state(keys::kReturn, false));
    ASSERT_TRUE(page.type("x"));
    for (int i = 0; i < 200 && presses(page).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    page.settle();
    // The "x" shows that input does go out, so the missing Return is not just a viewer that sends
    // nothing.
    EXPECT_EQ(presses(page), (std::vector<json>{key("x", true), key("x", false)}));
}

// ---- Lists ------------------------------------------------------------------

json item(int id, const std::string& name, bool favorite, bool saved, double ago_seconds,
          const json& nickname = nullptr) {
    // Groups nine digits in threes: 111111111 becomes "111 111 111". An ID with fewer than six
    // digits makes `substr` throw.
    const std::string digits = std::to_string(id);
    return {{"id", id},
            {"display", digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6)},
            {"name", name},
            {"os", "Linux"},
            {"lastConnected", ago_seconds},  // made absolute in the page's clock below
            {"favorite", favorite},
            {"nickname", nickname},
            {"savedPassword", saved}};
}

// The items with their "lastConnected" turned from seconds ago to Unix seconds.
json dated(PageDriver& page, json items) {
    // The time comes from the page and not from this process, so both ends of the subtraction use
    // the same clock. An age of 90 becomes now - 90, and a negative age such as -100 gives a
    // moment in the future.
    const double now = page.eval("return Math.floor(Date.now() / 1000);").get<double>();
    for (auto& i : items) i["lastConnected"] = now - i["lastConnected"].get<double>();
    return items;
}

// Returns a script, not a result. For each row of the list it gives the title, the line of
// details, the tooltip of the row's main button, and the icon buttons as symbol and tooltip.
std::string rows(const std::string& list) {
    return "return [...document.querySelectorAll('#" + list +
           " li')].map((li) => [li.querySelector('.title').textContent, "
           "li.querySelector('small').textContent, li.querySelector('.pick').title, "
           "[...li.querySelectorAll('.icon')].map((b) => b.textContent + ' ' + b.title)]);";
}

TEST(PageLists, DrawsBothListsInOrderWithTheirButtons) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    // If the name were inserted as markup, the image would fail to load and its handler would set
    // a variable on the window. The checks at the end look for both traces.
    const std::string hostile = "<img src=x onerror=\"window.__pwned=1\">";
    page.answer_ok("list_computers",
                   dated(page, json{item(111111111, "Dış", true, true, 90),
                                    item(222222222, "ignored", true, false, 7200, "Çalışma"),
                                    item(333333333, "Cep", true, false, 45 * 86400.0),
                                    item(444444444, hostile, false, false, -100),
                                    item(555555555, "", false, true, 3 * 86400.0),
                                    item(666666666, "", false, false, 30)}));
    page.emit("computers-changed", nullptr);
    // Three of the six items are favourites, so three recents mean that the new list has been
    // drawn.
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('#recents li').length === 3;"));
    const json favorites = page.eval(rows("favorites"));
    ASSERT_EQ(favorites.size(), 3U) << favorites.dump();
    // Favourites are sorted by the name shown, not by the order received, and in Turkish order: c,
    // ç, d. Sorting by character codes would put "Çalışma" last. It also shows that a nickname
    // takes the place of the name.
    EXPECT_EQ(favorites[0][0], "Cep");
    EXPECT_EQ(favorites[1][0], "Çalışma");
    EXPECT_EQ(favorites[2], (json{"Dış",
                                  "111 111 111 · Linux · 1 dk önce · parola kayıtlı",
                                  "Kayıtlı parolayla bağlan",
                                  {"★ Favorilerden çıkar", "✎ Ad ver", "⚿ Kayıtlı parolayı unut",
                                   "× Listeden kaldır"}}));
    // The age is given in the largest fitting unit: 90 seconds read as 1 minute and 7200 as 2
    // hours, while 45 days are shown as a date.
    EXPECT_EQ(favorites[1][1], "222 222 222 · Linux · 2 sa önce");
    // Worked out in the page so that locale and time zone match the ones the row was drawn with.
    const json date = page.eval(
        "return new Intl.DateTimeFormat('tr-TR').format(new Date((Math.floor(Date.now() / 1000) - "
        "45 * 86400) * 1000));");
    EXPECT_EQ(favorites[0][1], "333 333 333 · Linux · " + date.get<std::string>());

    const json recents = page.eval(rows("recents"));
    // A time in the future, here 100 seconds ahead, reads as "just now" and not as a negative age.
    // This row has neither a nickname button nor one to forget a password: it is no favourite and
    // has none saved.
    EXPECT_EQ(recents[0], (json{hostile,
                                "444 444 444 · Linux · az önce",
                                "ID'yi doldur",
                                {"☆ Favorilere ekle", "× Listeden kaldır"}}));
    // Without a name or nickname the grouped ID serves as the title. The recents come in the order
    // the back end gave them.
    EXPECT_EQ(recents[1][0], "555 555 555");
    EXPECT_EQ(recents[1][1], "555 555 555 · Linux · 3 gün önce · parola kayıtlı");
    EXPECT_EQ(page.eval("return [document.querySelector('#recents img'), window.__pwned ?? null, "
                        "document.querySelector('#favorites .starred') !== null];"),
              (json{nullptr, nullptr, true}));
    EXPECT_TRUE(shown(page, "favorites-block"));

    // A failing list hides both blocks.
    page.answer_err("list_computers", "okunamadı");
    page.emit("computers-changed", nullptr);
    ASSERT_TRUE(
        page.wait_until("return document.getElementById('recents-block').hidden && "
                        "document.getElementById('favorites-block').hidden;"));
    EXPECT_EQ(page.violations(), json::array());
}

TEST(PageLists, TurkishOrderOfFavourites) {
    PageDriver page;
    ASSERT_TRUE(page.ready());
    page.answer_ok("list_computers", dated(page, json{item(111111111, "İzmir", true, false, 0),
                                                      item(222222222, "ikinci", true, false, 0),
                                                      item(333333333, "ılık", true, false, 0)}));
    page.emit("computers-changed", nullptr);
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('#favorites li').length === 3;"));
    // In Turkish the dotless ı sorts before i, and İ is the capital of i. So "ikinci" comes before
    // "İzmir" because k precedes z, whatever the case of the first letter.
    EXPECT_EQ(page.eval("return [...document.querySelectorAll('#favorites .title')]"
                        ".map((t) => t.textContent);"),
              (json{"ılık", "ikinci", "İzmir"}));
}

TEST(PageLists, PickingARowFillsTheFormOrConnectsWithTheSavedPassword) {
    PageDriver page;
    open(page);
    page.answer_ok("list_computers", dated(page, json{item(111111111, "ev", true, true, 60),
                                                      item(222222222, "iş", false, false, 60)}));
    page.emit("computers-changed", nullptr);
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('#recents li').length === 1;"));

    ASSERT_TRUE(page.click("#recents .pick"));
    ASSERT_TRUE(page.wait_until("return document.activeElement.id === 'remote-secret';"));
    // The field takes the ID in its grouped form, and that is also how it is sent below.
    EXPECT_EQ(page.eval("return document.getElementById('remote-id').value;"), "222 222 222");
    EXPECT_TRUE(page.calls("connect").empty());

    // A typed secret is discarded for the saved password.
    page.answer_ok("connect");
    ASSERT_TRUE(page.type_into("#remote-secret", "typed"));
    ASSERT_TRUE(page.click("#favorites .pick"));
    const auto call = page.wait_call("connect");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args["id"], "111 111 111");
    EXPECT_EQ(call->args["mode"], "password");
    // The page does not have the saved password: it sends password mode with an empty secret. The
    // text typed just before must not slip in.
    EXPECT_EQ(call->args["secret"], "");
    EXPECT_EQ(call->args["remember"], false);
    ASSERT_TRUE(page.wait_until("return viewing();"));
    EXPECT_EQ(page.eval("return document.querySelector('input[name=auth-mode]:checked').value;"),
              "password");
}

// Each command is answered with an error, which covers two duties at once: the message must be
// shown, and the lists must be fetched again even though the command failed.
TEST(PageLists, RowCommandsShowErrorsAndRedraw) {
    struct Case {
        const char* selector;
        const char* command;
        json args;
    };
    for (const Case& c : {
             Case{"#favorites .icon[title='Favorilerden çıkar']",
                  "set_favorite",
                  {{"id", 111111111}, {"favorite", false}}},
             Case{"#recents .icon[title='Favorilere ekle']",
                  "set_favorite",
                  {{"id", 222222222}, {"favorite", true}}},
             Case{"#favorites .icon[title='Kayıtlı parolayı unut']",
                  "forget_password",
                  {{"id", 111111111}}},
             Case{
                 "#recents .icon[title='Listeden kaldır']", "remove_computer", {{"id", 222222222}}},
         }) {
        SCOPED_TRACE(c.command);
        PageDriver page;
        open(page);
        page.answer_ok("list_computers",
                       dated(page, json{item(111111111, "ev", true, true, 60),
                                        item(222222222, "iş", false, false, 60)}));
        page.emit("computers-changed", nullptr);
        ASSERT_TRUE(
            page.wait_until("return document.querySelectorAll('#recents li').length === 1;"));
        // Counted before the click, since opening the page and the event have already fetched the
        // list. One more than this is the redraw being looked for.
        const std::size_t lists = page.calls("list_computers").size();
        page.answer_err(c.command, "Kayıt bulunamadı.");
        ASSERT_TRUE(page.click(c.selector));
        const auto call = page.wait_call(c.command);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->args, c.args);
        wait_text(page, "connect-error", "Kayıt bulunamadı.");
        EXPECT_TRUE(page.wait_call("list_computers", lists + 1)) << "no redraw";
        // The icons sit in a row that reacts to clicks as well. The favourite has a saved
        // password, so a click passed on to its row would connect straight away.
        EXPECT_TRUE(page.calls("connect").empty()) << "the click reached the row";
    }
}

TEST(PageLists, RenameSavesOnlyWhenKaydetCloses) {
    PageDriver page;
    open(page);
    page.answer_ok("set_nickname");
    page.answer_ok("list_computers",
                   dated(page, json{item(111111111, "ev", true, false, 60, "Salon")}));
    page.emit("computers-changed", nullptr);
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('#favorites li').length === 1;"));

    // Opens the dialog for the one row and waits until it is up. As in any helper, a failed
    // assertion leaves just this lambda.
    const auto open_rename = [&] {
        ASSERT_TRUE(page.click("#favorites .icon[title='Ad ver']"));
        ASSERT_TRUE(page.wait_until("return document.getElementById('rename').open;"));
    };
    open_rename();
    EXPECT_EQ(page.eval("return document.getElementById('rename-input').value;"), "Salon");
    // Emptied first, so that the name saved can be nothing but the text typed next.
    page.eval("document.getElementById('rename-input').value = ''; return null;");
    ASSERT_TRUE(page.type_into("#rename-input", "Mutfak"));
    ASSERT_TRUE(page.click("#rename button[value=ok]"));
    const auto saved = page.wait_call("set_nickname");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->args, (json{{"id", 111111111}, {"nickname", "Mutfak"}}));

    // Enter in the field saves as "Kaydet" does (the form's default button is
    // the cancelling one).
    open_rename();
    page.eval("document.getElementById('rename-input').value = ''; return null;");
    ASSERT_TRUE(page.type_into("#rename-input", "Oda"));
    ASSERT_TRUE(page.key(keys::kReturn));
    // Waits for the second call, as the save made with the button has already been recorded as the
    // first.
    const auto entered = page.wait_call("set_nickname", 2);
    ASSERT_TRUE(entered);
    EXPECT_EQ(entered->args, (json{{"id", 111111111}, {"nickname", "Oda"}}));

    // A second rename cancelled by the button or Escape saves nothing.
    open_rename();
    ASSERT_TRUE(page.type_into("#rename-input", "X"));
    ASSERT_TRUE(page.click("#rename button[value=cancel]"));
    ASSERT_TRUE(page.wait_until("return !document.getElementById('rename').open;"));
    open_rename();
    ASSERT_TRUE(page.type_into("#rename-input", "Y"));
    ASSERT_TRUE(page.key(keys::kEscape));
    ASSERT_TRUE(page.wait_until("return !document.getElementById('rename').open;"));
    // Both cancelled dialogs are closed by now; this leaves time for a wrongly sent save before
    // the count, which must still be the two from above.
    page.settle();
    EXPECT_EQ(page.calls("set_nickname").size(), 2U);
    // The page's note of which computer is being renamed must be cleared after a cancel as well,
    // so it cannot carry over into the next dialog.
    EXPECT_EQ(page.eval("return renaming;"), nullptr);
}

}  // namespace
