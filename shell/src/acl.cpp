// The permission check that every page call passes before anything of it runs.
#include "varnek_shell/acl.hpp"

#include <algorithm>

namespace varnek_shell {
namespace {

// The one refusal text, the same whether the command is denied, has no allow entry, or has no
// grant that fits the caller.
std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_match(p, label); });
}

// A local page fits only Local grants, and any other page fits only Remote grants whose address
// pattern globs its URL. After that, a match on either the web-view label or the window label is
// enough, so empty pattern lists on both sides admit nothing.
bool record_matches(const GrantRecord& record, const CallSite& site) {
  const bool origin_fits = site.local ? record.origin_kind == OriginKind::Local
                                      : record.origin_kind == OriginKind::Remote &&
                                            glob_match(record.remote_url_pattern, site.url);
  if (!origin_fits) return false;
  return any_match(record.webview_patterns, site.webview_label) ||
         any_match(record.window_patterns, site.window_label);
}

}  // namespace

// Example: pattern "a*c" on "abbc". The "a" matches and "*" marks star=1. The "c" then fails on
// each "b" and restarts one character later until it meets the final "c". A "?" matches any one
// character, and an empty pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last "*": linear in practice.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A deny entry refuses the command for every caller before any allow grant is looked at. Built-in
// commands, and every call from a remote page, always need a matching allow grant.
std::expected<void, std::string> check_command(const GrantTable& grants, std::string_view command,
                                               const CallSite& site) {
  const bool builtin = command.starts_with(kBuiltinPrefix);
  // Own commands from local pages go to the application unless it asked for grants there too.
  if (!builtin && site.local && !grants.check_app_commands) return {};

  const std::string key(command);
  if (grants.denied.contains(key)) return std::unexpected(refusal(command));

  const auto found = grants.allowed.find(key);
  if (found == grants.allowed.end()) return std::unexpected(refusal(command));
  const bool admitted = std::ranges::any_of(
      found->second, [&](const GrantRecord& record) { return record_matches(record, site); });
  if (!admitted) return std::unexpected(refusal(command));
  return {};
}

}  // namespace varnek_shell
