#pragma once
// Permission grants for the shell's commands, and the check every page call passes first.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnek_shell {

enum class OriginKind { Local, Remote };

struct GrantRecord {
  OriginKind origin_kind = OriginKind::Local;
  std::string remote_url_pattern;             // glob over the page's address; remote only
  std::vector<std::string> window_patterns;   // glob patterns over window labels
  std::vector<std::string> webview_patterns;  // glob patterns over web-view labels
  std::optional<std::uint64_t> scope_key;     // key into `command_scopes`
};

// The values a command may and may not act on. Carried as data; the check does not read it.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct GrantTable {
  std::map<std::string, std::vector<GrantRecord>> allowed;  // command identifier -> grants
  std::map<std::string, std::vector<GrantRecord>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool check_app_commands = false;  // own commands from local pages need grants too
};

// Who is calling: the window and web view, and the page that makes the call.
struct CallSite {
  std::string window_label;
  std::string webview_label;
  bool local = false;  // the page is served from the shell's embedded files
  std::string url;     // the page's address (matched against remote grants)
};

// Prefix of the shell's own built-in commands ("plugin:event|listen").
inline constexpr std::string_view kBuiltinPrefix = "plugin:";

// Admits or refuses one call. A refusal carries the text the page's call fails with:
// "Command " + identifier + " not allowed by ACL".
std::expected<void, std::string> check_command(const GrantTable& grants, std::string_view command,
                                               const CallSite& site);

// Glob match: "*" any run of characters, "?" one character, everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace varnek_shell
