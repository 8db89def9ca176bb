// A page command called through the application's dispatcher on the test's thread, for commands
// that answer before the dispatcher returns (the sharing and password commands do): the result
// the page's promise would resolve with, or its rejection's text.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatch.hpp"
#include "shell/call.hpp"
#include "shell/shell.hpp"

namespace app_test {

// "<no answer>" when the command has not answered by the time the dispatcher returns.
inline std::expected<nlohmann::json, std::string> call_now(
    const shell::ShellHandle& shell, const std::string& name,
    nlohmann::json args = nlohmann::json::object()) {
    std::optional<std::string> reply;
    shell::Call call{name, std::move(args),
                     shell::Answer(name, [&](std::string text) { reply = std::move(text); }),
                     shell};
    EXPECT_TRUE(velto_remote::dispatch(call)) << name;
    if (!reply) return std::unexpected("<no answer>");
    const nlohmann::json answer = nlohmann::json::parse(*reply);
    if (answer.contains("ok")) return answer["ok"];
    return std::unexpected(answer["err"].get<std::string>());
}

}  // namespace app_test
