// The virtual keyboard's keymap: what it starts with, how it lends codes to characters it lacks,
// and that the text it hands the compositor compiles to the same table.

#include "input/wlr_keymap.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "input/validate.hpp"

namespace input::wlr {
namespace {

struct Xkb {
    // The deleter is a plain function pointer, so it has to be passed along with the context.
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context{
        xkb_context_new(XKB_CONTEXT_NO_FLAGS), &xkb_context_unref};
};

// Order and repeats are kept, one symbol per character, so an index into the result is also a
// character index, which is how the tests read the `end` that `lend` returns.
std::vector<xkb_keysym_t> keysyms_of(const std::string& text) {
    std::vector<xkb_keysym_t> keysyms;
    for (const char32_t c : decode_utf8(text)) keysyms.push_back(character_keysym(c));
    return keysyms;
}

// The symbol the compiled keymap gives `code` on its first level.
xkb_keysym_t compiled_keysym(xkb_keymap* keymap, xkb_keycode_t code) {
    const xkb_keysym_t* syms = nullptr;
    // The symbols stay owned by the keymap, so they are read before it goes. A key with no symbol,
    // or with several on this level, counts as having none.
    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    return count == 1 ? syms[0] : XKB_KEY_NoSymbol;
}

// Collecting the codes in a set exposes sharing: the 15 symbols wanted here must leave 15 codes.
// "a" and "A" are both among them, so a capital has a code of its own rather than a shifted level.
TEST(WlrKeymap, StartsWithAsciiAndTheNamedKeysEachOnItsOwnCode) {
    Keymap keymap;
    std::set<xkb_keycode_t> codes;
    std::vector<xkb_keysym_t> wanted = keysyms_of(" ~azAZ09\n\t");
    using Kind = proto::messages::NamedKey::Kind;
    for (const auto kind : {Kind::Escape, Kind::Shift, Kind::Meta, Kind::ArrowLeft}) {
        wanted.push_back(*named_keysym(proto::messages::NamedKey{kind}));
    }
    wanted.push_back(*named_keysym(proto::messages::NamedKey::function(12)));
    for (const xkb_keysym_t keysym : wanted) {
        const auto code = keymap.find(keysym);
        ASSERT_TRUE(code) << std::hex << keysym;
        EXPECT_GE(*code, Keymap::FIRST_CODE);
        EXPECT_LE(*code, Keymap::LAST_CODE);
        codes.insert(*code);
    }
    EXPECT_EQ(codes.size(), wanted.size());
    // A character outside the starting set has no code until it is lent one.
    EXPECT_FALSE(keymap.find(character_keysym(U'ğ')));
}

struct LendCase {
    const char* name;
    std::string text;
    bool changed;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const LendCase& c, std::ostream* os) {
    *os << c.name;
}

class Lend : public testing::TestWithParam<LendCase> {};

// `end` is the index after the last character covered, and `changed` tells whether the table was
// altered. For "ğğğğaaa", `end` is 7 though only two distinct symbols need codes, and one of those
// was there from the start.
TEST_P(Lend, GivesEveryMissingCharacterACodeInOneChange) {
    Keymap keymap;
    const auto text = keysyms_of(GetParam().text);
    const auto stretch = keymap.lend(text, 0, {});
    EXPECT_EQ(stretch.end, text.size());
    EXPECT_EQ(stretch.changed, GetParam().changed);
    std::set<xkb_keycode_t> codes;
    std::set<xkb_keysym_t> distinct(text.begin(), text.end());
    for (const xkb_keysym_t keysym : distinct) {
        const auto code = keymap.find(keysym);
        ASSERT_TRUE(code);
        codes.insert(*code);
    }
    EXPECT_EQ(codes.size(), distinct.size());
    // Lending the same text again changes nothing.
    EXPECT_FALSE(keymap.lend(text, 0, {}).changed);
}

// The generator makes each case's name part of the test name, so names may use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(WlrKeymap, Lend,
                         testing::Values(LendCase{"ascii_only", "Hello, world!", false},
                                         LendCase{"turkish", "ğüşıİç ĞÜŞÇ", true},
                                         LendCase{"beyond_the_basic_plane", "a😀b€", true},
                                         LendCase{"repeated_characters", "ğğğğaaa", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WlrKeymap, AFullTableLendsTheLongestUnusedCodesButNeverAHeldOne) {
    Keymap keymap;
    // Both ends of the code range are usable, hence the + 1; `size()` is the number of codes
    // already taken.
    const std::size_t spare = Keymap::LAST_CODE - Keymap::FIRST_CODE + 1 - keymap.size();
    // More new characters than there are spare codes: the first stretch takes as many as fit.
    std::vector<xkb_keysym_t> many;
    for (std::size_t i = 0; i < spare + 10; ++i) {
        many.push_back(character_keysym(static_cast<char32_t>(0x4E00 + i)));
    }
    const auto first = keymap.lend(many, 0, {});
    // The stretch ends at the first character that finds no free code, because codes given out
    // earlier in the same stretch may not be taken back.
    EXPECT_EQ(first.end, spare);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(keymap.size(), Keymap::LAST_CODE - Keymap::FIRST_CODE + 1);

    // The next ten take the codes used longest ago: never a held one, nor one just used.
    const xkb_keycode_t held = *keymap.find(many[0]);
    // This lookup matters beyond its result: many[1] is not passed as held and was lent second, so
    // it survives the next ten evictions only if `find` counts as a use.
    const xkb_keycode_t recent = *keymap.find(many[1]);
    const auto next = keymap.lend(many, first.end, {held});
    EXPECT_EQ(next.end, many.size());
    EXPECT_EQ(keymap.find(many[0]), held);
    EXPECT_EQ(keymap.find(many[1]), recent);
    std::size_t evicted = 0;
    for (std::size_t i = 0; i < first.end; ++i) {
        if (!keymap.find(many[i])) ++evicted;
    }
    // Ten characters were left over, so exactly ten of the earlier ones must have lost their
    // codes.
    EXPECT_EQ(evicted, many.size() - first.end);
    for (std::size_t i = first.end; i < many.size(); ++i) EXPECT_TRUE(keymap.find(many[i]));
    // The starting set stays.
    EXPECT_TRUE(keymap.find(character_keysym(U'a')));
    EXPECT_TRUE(keymap.find(XKB_KEY_Shift_L));
}

// One keymap serves a whole stretch, so if a later character took an earlier one's code, the
// earlier one would type the wrong symbol.
TEST(WlrKeymap, AStretchNeverTakesTheCodeOfACharacterEarlierInIt) {
    Keymap keymap;
    const std::size_t spare = Keymap::LAST_CODE - Keymap::FIRST_CODE + 1 - keymap.size();
    std::vector<xkb_keysym_t> fill;
    for (std::size_t i = 0; i < spare; ++i) {
        fill.push_back(character_keysym(static_cast<char32_t>(0x4E00 + i)));
    }
    // With the table full, the new character below can get a code only by evicting another, and
    // fill[0] would be the oldest candidate.
    ASSERT_EQ(keymap.lend(fill, 0, {}).end, spare);
    // The oldest lent character first, then a new one, which may take only another code.
    const std::vector<xkb_keysym_t> text{fill[0], character_keysym(U'ğ'), fill[0]};
    const auto stretch = keymap.lend(text, 0, {});
    EXPECT_EQ(stretch.end, text.size());
    // An empty result for fill[0] would also compare as different, so the next line checks that it
    // still has a code.
    EXPECT_NE(keymap.find(fill[0]), keymap.find(character_keysym(U'ğ')));
    EXPECT_TRUE(keymap.find(fill[0]));
}

// The table is filled first, so that no free code is left and lending would have to evict a held
// one.
TEST(WlrKeymap, WithEveryCodeHeldNothingCanBeLent) {
    Keymap keymap;
    std::set<xkb_keycode_t> held;
    for (xkb_keycode_t code = Keymap::FIRST_CODE; code <= Keymap::LAST_CODE; ++code) {
        held.insert(code);
    }
    std::vector<xkb_keysym_t> fill;
    const std::size_t spare = Keymap::LAST_CODE - Keymap::FIRST_CODE + 1 - keymap.size();
    for (std::size_t i = 0; i < spare; ++i) {
        fill.push_back(character_keysym(static_cast<char32_t>(0x4E00 + i)));
    }
    ASSERT_EQ(keymap.lend(fill, 0, {}).end, spare);
    const std::vector<xkb_keysym_t> one{character_keysym(U'ğ')};
    const auto stretch = keymap.lend(one, 0, held);
    // An `end` equal to the start index means no progress: the caller cannot type this character
    // until some key is released.
    EXPECT_EQ(stretch.end, 0u);
    EXPECT_FALSE(stretch.changed);
}

TEST(WlrKeymap, ItsTextCompilesToTheSameTableWithWorkingModifiers) {
    Xkb xkb;
    Keymap keymap;
    const auto text = keysyms_of("ğüşıİç😀");
    keymap.lend(text, 0, {});
    const auto written = keymap.text(xkb.context.get());
    ASSERT_TRUE(written) << written.error();
    // Without include statements the text stands alone, and compiling it does not depend on keymap
    // files installed on the receiving side.
    EXPECT_EQ(written->find("include"), std::string::npos);
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> compiled(
        xkb_keymap_new_from_string(xkb.context.get(), written->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                   XKB_KEYMAP_COMPILE_NO_FLAGS),
        &xkb_keymap_unref);
    ASSERT_TRUE(compiled);
    // Each lookup can be dereferenced because the whole text was lent codes above.
    for (const xkb_keysym_t keysym : text) {
        EXPECT_EQ(compiled_keysym(compiled.get(), *keymap.find(keysym)), keysym);
    }
    EXPECT_EQ(compiled_keysym(compiled.get(), *keymap.find(XKB_KEY_Return)), XKB_KEY_Return);

    // The modifier keys set their modifiers.
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(compiled.get()),
                                                                 &xkb_state_unref);
    // The first pair is spelled out so that the compiler can deduce the type of the list; the
    // others follow it.
    for (const auto& [keysym, modifier] : {std::pair{XKB_KEY_Shift_L, XKB_MOD_NAME_SHIFT},
                                           {XKB_KEY_Control_L, XKB_MOD_NAME_CTRL},
                                           {XKB_KEY_Alt_L, XKB_MOD_NAME_ALT},
                                           {XKB_KEY_Super_L, XKB_MOD_NAME_LOGO}}) {
        const xkb_keycode_t code = *keymap.find(keysym);
        xkb_state_update_key(state.get(), code, XKB_KEY_DOWN);
        // The call returns 1 for active, 0 for inactive and -1 for a modifier the keymap does not
        // know, so a plain truth test would accept the error value.
        EXPECT_EQ(xkb_state_mod_name_is_active(state.get(), modifier, XKB_STATE_MODS_DEPRESSED), 1)
            << modifier;
        // The key is released so that the next modifier is tested with its own key alone down.
        xkb_state_update_key(state.get(), code, XKB_KEY_UP);
    }
}

}  // namespace
}  // namespace input::wlr
