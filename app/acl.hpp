// The page permission table: which of the window layer's own commands
// ("plugin:" + group + "|" + command) the page may call, from which window and
// from which kind of page, and the check the window layer runs for every call.
//
// Built once at start-up by build_page_command_table() (constant data, cannot
// fail), kept in the application context and handed to the window layer,
// which only reads it, on the main thread, for the rest of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/config.hpp"

namespace velto_remote::acl {

// The window-layer version command of the app group.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

struct CommandPermission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    std::optional<std::vector<nlohmann::json>> allow_scope;
    std::optional<std::vector<nlohmann::json>> deny_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionBundle {
    std::string identifier;
    std::string description;
    // Bare identifiers within the manifest, "manifest:identifier" across manifests.
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionBundle> default_set;
    std::map<std::string, CommandPermission> permissions;
    std::map<std::string, PermissionBundle> sets;
    std::optional<nlohmann::json> scope_schema;
};

// A compiled glob pattern (* ? [..]) matched against a whole label.
class Pattern {
  public:
    explicit Pattern(std::string glob);
    bool matches(std::string_view text) const;
    const std::string& text() const { return glob_; }

  private:
    std::string glob_;
};

// The call comes from the application's own embedded page.
struct Local {};
// The call comes from a page whose address matches the pattern.
struct Remote {
    Pattern url;
};
using CallerContext = std::variant<Local, Remote>;

struct GrantedCommand {
    CallerContext context;
    std::vector<Pattern> windows;
    std::vector<Pattern> webviews;
    std::optional<std::uint64_t> scope_id;
};

struct PageCommandTable {
    std::map<std::string, PermissionManifest> manifests;
    std::map<std::string, std::vector<GrantedCommand>> allowed;
    std::map<std::string, std::vector<GrantedCommand>> denied;
    std::map<std::uint64_t, std::vector<nlohmann::json>> command_scopes;
    std::map<std::string, std::vector<nlohmann::json>> global_scopes;
    bool check_app_commands = false;
};

// The command name a permission identifier stands for: "allow-set-fullscreen" →
// "set_fullscreen" (the "allow-" or "deny-" prefix dropped, "-" read as "_").
std::string command_of_permission(std::string_view identifier);

PageCommandTable build_page_command_table();

// Who makes a call.
struct Caller {
    std::string_view window;   // label of the calling window
    std::string_view webview;  // label of the calling web view
    bool local = false;        // the application's own page
    std::string_view url;      // the calling page's address
};

// The entries that let the call through, or the refusal text
// "Command NAME not allowed by ACL". The window layer's channel opening and,
// from the local page, the application's own commands pass without a lookup
// (with no entries).
std::expected<std::vector<const GrantedCommand*>, std::string> check(const PageCommandTable& table,
                                                                     std::string_view command,
                                                                     const Caller& caller);

// The table as the window layer's permission hook.
shell::PermissionCheck permission_check(std::shared_ptr<const PageCommandTable> table);

}  // namespace velto_remote::acl
