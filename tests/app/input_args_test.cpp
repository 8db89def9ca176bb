// The dispatcher's reading of send_input's "event" argument with the page input record's reader:
// a refusal becomes the shell's argument error with the reader's message added.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "app/keys.hpp"
#include "shell/core.hpp"

namespace velto_remote::keys {
namespace {

using nlohmann::json;

// Drives Args::parsed rather than calling read_ui_input directly, so a row fails if either the
// reader or the wrapping of its result changes.
TEST(SendInputArgument, IsReadWithTheRecordReader) {
    struct Case {
        json args;
        std::optional<UiInput> want;  // none: refused with `error`
        std::string error;
    };
    // The first row also carries an argument that is never read, which is no error, and an integer
    // y, which is taken as the double 1.
    const std::vector<Case> cases = {
        {{{"event", {{"type", "move"}, {"x", 0.5}, {"y", 1}}}, {"other", true}},
         UiInput::Move{0.5, 1},
         ""},
        {{{"event", {{"type", "Key"}, {"key", "a"}, {"down", true}}}},
         std::nullopt,
         "command send_input: invalid argument \"event\": unknown variant \"Key\", expected one "
         "of `move`, `button`, `wheel`, `key`"},
        {{{"event", {{"type", "button"}, {"button", 256}, {"down", true}}}},
         std::nullopt,
         "command send_input: invalid argument \"event\": invalid value for `button`: 256, "
         "expected 0 to 255"},
    };
    const shell::ShellHandle handle{std::make_shared<shell::detail::Core>()};
    for (const Case& c : cases) {
        // The answer callback does nothing, since no command runs here; the Call exists only to
        // carry the arguments.
        const shell::Call call{"send_input", c.args,
                               shell::Answer("send_input", [](std::string) {}), handle};
        Args args(call);
        // parsed returns a UiInput even after a refusal, so args.ok() decides first whether that
        // value or the error text is compared.
        const UiInput input = args.parsed<UiInput>("event", read_ui_input);
        if (c.want) {
            ASSERT_TRUE(args.ok()) << args.error();
            EXPECT_EQ(input, *c.want);
        } else {
            ASSERT_FALSE(args.ok()) << c.args;
            EXPECT_EQ(args.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace velto_remote::keys
