/*
 * Exercises check_command against a grant table shaped like the application's, and glob_match on
 * its own. Commands with the "plugin:" prefix pass only through a matching grant. Other names pass
 * for any local page unless check_app_commands is set. Remote pages are refused both kinds unless
 * a remote grant's URL pattern matches. A denied entry wins over an allowed one, and every refusal
 * carries the same text built from the command name.
 */
#include "varnek_shell/acl.hpp"

#include <gtest/gtest.h>

namespace varnek_shell {
namespace {

// A local grant for label "main"; the empty second field is the URL pattern, which only the remote
// grant further down fills in.
GrantRecord main_local() { return GrantRecord{OriginKind::Local, "", {"main"}, {}, std::nullopt}; }

// The application's shape: built-in commands granted to the local pages of "main" only.
GrantTable app_grants() {
  // Each listed command gets a one-record list; any name absent from allowed counts as ungranted.
  GrantTable table;
  for (const char* id : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                         "plugin:event|emit_to", "plugin:window|title", "plugin:app|version"})
    table.allowed[id] = {main_local()};
  return table;
}

// The label fills both label fields, so either kind of label pattern sees the same text; true
// marks the page as local.
CallSite local_page(std::string label) {
  return CallSite{label, label, true, "varnek://localhost/index.html"};
}
// Same labels, but flagged not local and at a URL outside the varnek origin, so only a Remote
// grant could admit it.
CallSite remote_page(std::string label) {
  return CallSite{label, label, false, "https://example.com/page.html"};
}

struct CheckCase {
  const char* what;
  std::string command;
  CallSite site;
  bool admitted;
};
// Test listings show the case, not its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }

class CheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTable, AdmitsOrRefusesWithTheText) {
  const auto& c = GetParam();
  const auto result = check_command(app_grants(), c.command, c.site);
  if (c.admitted) {
    // The streamed message is evaluated only when the expectation fails, so error() is read only
    // on a refused result.
    EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
  } else {
    // ASSERT stops here on an admitted result, so error() below is never read from a value.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL") << c.what;
  }
}

// Names without the prefix pass for every local label even when no handler knows them. "main2"
// fails because a label pattern must match the whole label. A remote "main" is refused even its
// own commands. Cases are named case0, case1 and so on by index.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckTable,
    ::testing::Values(
        CheckCase{"local main listens", "plugin:event|listen", local_page("main"), true},
        CheckCase{"local main unlistens", "plugin:event|unlisten", local_page("main"), true},
        CheckCase{"local main, granted query", "plugin:window|title", local_page("main"), true},
        CheckCase{"local main, built-in not granted", "plugin:window|set_focus", local_page("main"),
                  false},
        CheckCase{"local main, app_hide not granted", "plugin:app|app_hide", local_page("main"),
                  false},
        CheckCase{"local main, own command", "get_status", local_page("main"), true},
        CheckCase{"local main, unknown own name still reaches the handler", "no_such_command",
                  local_page("main"), true},
        CheckCase{"local other label, built-in", "plugin:event|listen", local_page("settings"),
                  false},
        CheckCase{"local other label, own command", "get_status", local_page("settings"), true},
        CheckCase{"main2 is not main", "plugin:event|listen", local_page("main2"), false},
        CheckCase{"remote main, granted built-in", "plugin:event|listen", remote_page("main"),
                  false},
        CheckCase{"remote main, own command", "get_status", remote_page("main"), false},
        CheckCase{"remote main, another own command", "start_monitoring", remote_page("main"),
                  false}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// Denial applies per command: emit is refused while listen, granted by the same record, still
// passes.
TEST(Check, DeniedCommandIsRefusedEvenWhenGranted) {
  auto table = app_grants();
  table.denied["plugin:event|emit"] = {main_local()};
  EXPECT_FALSE(check_command(table, "plugin:event|emit", local_page("main")).has_value());
  EXPECT_TRUE(check_command(table, "plugin:event|listen", local_page("main")).has_value());
}

// With check_app_commands set, an own command follows the built-in rule: it is refused with the
// usual text until allowed gains an entry for it.
TEST(Check, OwnCommandsNeedGrantsWhenTheApplicationAsksForIt) {
  auto table = app_grants();
  table.check_app_commands = true;
  const auto refused = check_command(table, "get_status", local_page("main"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command get_status not allowed by ACL");
  table.allowed["get_status"] = {main_local()};
  EXPECT_TRUE(check_command(table, "get_status", local_page("main")).has_value());
}

TEST(Check, RemoteGrantMatchesItsUrlPattern) {
  GrantTable table;
  table.allowed["plugin:event|listen"] = {
      GrantRecord{OriginKind::Remote, "https://example.com/*", {"main"}, {}, std::nullopt}};
  EXPECT_TRUE(check_command(table, "plugin:event|listen", remote_page("main")).has_value());
  CallSite other = remote_page("main");
  other.url = "https://example.org/page.html";
  EXPECT_FALSE(check_command(table, "plugin:event|listen", other).has_value());
  // A remote grant never serves a local page.
  EXPECT_FALSE(check_command(table, "plugin:event|listen", local_page("main")).has_value());
}

// The record lists no pattern in the first label field, yet "view-*" on the webview label admits
// "view-1" and refuses "other".
TEST(Check, WebViewPatternAloneIsEnough) {
  GrantTable table;
  table.allowed["plugin:event|listen"] = {
      GrantRecord{OriginKind::Local, "", {}, {"view-*"}, std::nullopt}};
  CallSite site{"window", "view-1", true, "varnek://localhost/"};
  EXPECT_TRUE(check_command(table, "plugin:event|listen", site).has_value());
  site.webview_label = "other";
  EXPECT_FALSE(check_command(table, "plugin:event|listen", site).has_value());
}

// Matching covers the whole text. "*" takes any run including none and "?" exactly one character,
// so "main" never matches "main2" or "mai". The empty pattern matches only empty text, and "a*b*c"
// against "aXbY" fails for lack of the final c.
TEST(Glob, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const auto& c : std::initializer_list<Case>{{"main", "main", true},
                                                   {"main", "main2", false},
                                                   {"main", "mai", false},
                                                   {"main", "", false},
                                                   {"*", "", true},
                                                   {"*", "anything", true},
                                                   {"main*", "main2", true},
                                                   {"m?in", "main", true},
                                                   {"m?in", "mian", false},
                                                   {"*-view", "a-b-view", true},
                                                   {"a*b*c", "aXbYc", true},
                                                   {"a*b*c", "aXbY", false},
                                                   {"", "", true}})
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

}  // namespace
}  // namespace varnek_shell
