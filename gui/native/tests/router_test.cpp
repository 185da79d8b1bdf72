// The router: names, argument errors with their exact texts, and replies.

#include "router.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands_test_support.hpp"
#include "corvast_edr/config.hpp"

namespace {

using corvast_edr_gui::commands::AppState;
using corvast_edr_gui::router::command_router;
using corvast_edr_gui::testing::read_file;
using corvast_edr_gui::testing::state_for;
using corvast_edr_gui::testing::TempDir;
using corvast_edr_gui::testing::write_config;
using corvast_edr_gui::testing::write_log;
using nlohmann::json;

// What the reply callback received; the defaulted == lets a test compare an answer as a whole.
struct Answered {
  bool ok = false;
  std::string text;
  bool operator==(const Answered&) const = default;
};

// One call through the router: whether it was handled, and its answer if it got one.
struct Outcome {
  // `handled` is the router's return value; `answer` stays empty if the reply is never called.
  bool handled = false;
  std::optional<Answered> answer;
};

// The callback captures a shared pointer, so the slot stays alive after the Invocation has been
// moved into the router. It is read right after the router returns, so only a reply given during
// the call is seen. The AppHandle is default-constructed.
Outcome call_body(AppState& state, std::string name, varnek_shell::Body body) {
  auto answer = std::make_shared<std::optional<Answered>>();
  varnek_shell::Invocation invocation{std::move(name), std::move(body),
                                      varnek_shell::Reply([answer](bool ok, std::string text) {
                                        *answer = Answered{ok, std::move(text)};
                                      })};
  Outcome outcome;
  outcome.handled = command_router(invocation, state, varnek_shell::AppHandle{});
  outcome.answer = *answer;
  return outcome;
}

// The body text is parsed with nlohmann, so an invalid JSON text would throw; every caller passes
// valid JSON.
Outcome call(AppState& state, std::string name, std::string_view body_json) {
  return call_body(state, std::move(name), varnek_shell::Body(json::parse(body_json)));
}

struct ArgCase {
  const char* command;
  // The text "bytes" selects the raw three-byte payload instead of JSON.
  std::string body;  // JSON text, or "bytes" for a raw payload
  std::string error;
};
// Test listings show the call, not the case's bytes.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.command << ' ' << c.body; }

class RouterArgumentError : public testing::TestWithParam<ArgCase> {};

// The config written with "/a" is read before the call and again after it: a refused call must
// answer false with the exact text and must leave the file byte for byte as it was.
TEST_P(RouterArgumentError, RefusesWithTheExactTextAndRunsNothing) {
  TempDir dir;
  write_config(dir.path(), {"/a"});
  const auto before = read_file(corvast_edr::config::config_path(dir.path()));
  AppState state = state_for(dir.path());
  const auto& param = GetParam();
  const Outcome outcome =
      param.body == "bytes"
          ? call_body(state, param.command, varnek_shell::Body(std::vector<std::uint8_t>{1, 2, 3}))
          : call(state, param.command, param.body);
  EXPECT_TRUE(outcome.handled);
  ASSERT_TRUE(outcome.answer);
  EXPECT_EQ(*outcome.answer, (Answered{false, param.error}));
  EXPECT_EQ(read_file(corvast_edr::config::config_path(dir.path())), before);
}

// Every argument error begins with the argument and command names, followed by the detail text
// that the table gives per case.
const std::string kLimit = "invalid args `limit` for command `get_recent_events`: ";
const std::string kAdd = "invalid args `path` for command `add_protected_path`: ";
const std::string kRemove = "invalid args `path` for command `remove_protected_path`: ";

INSTANTIATE_TEST_SUITE_P(
    Table, RouterArgumentError,
    testing::Values(
        ArgCase{"get_recent_events", "{}",
                kLimit + "command get_recent_events missing required key limit"},
        ArgCase{"get_recent_events", R"({"Limit":1,"state":{},"app":{}})",
                kLimit + "command get_recent_events missing required key limit"},
        ArgCase{"get_recent_events", "[200]",
                kLimit + "command get_recent_events missing required key limit"},
        ArgCase{"get_recent_events", "null",
                kLimit + "command get_recent_events missing required key limit"},
        ArgCase{"get_recent_events", "bytes",
                kLimit + "command get_recent_events expected a value for key limit but the IPC "
                         "call used a bytes payload"},
        ArgCase{"get_recent_events", R"({"limit":-1})",
                kLimit + "invalid value: integer `-1`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":-9223372036854775808})",
                kLimit + "invalid value: integer `-9223372036854775808`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":2.5})",
                kLimit + "invalid type: floating point `2.5`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":200.0})",
                kLimit + "invalid type: floating point `200.0`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":1e2})",
                kLimit + "invalid type: floating point `100.0`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":-0.0})",
                kLimit + "invalid type: floating point `-0.0`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":0.000001})",
                kLimit + "invalid type: floating point `0.000001`, expected usize"},
        // Beyond 64 bits the JSON reader holds a floating-point number.
        ArgCase{"get_recent_events", R"({"limit":18446744073709551616})",
                kLimit + "invalid type: floating point `18446744073709552000.0`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":-9223372036854775809})",
                kLimit + "invalid type: floating point `-9223372036854776000.0`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":"10"})",
                kLimit + "invalid type: string \"10\", expected usize"},
        ArgCase{"get_recent_events", R"({"limit":"a\"b\\c\n\t\r\u0000\u0001é"})",
                kLimit + "invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}é\", expected usize"},
        ArgCase{"get_recent_events", R"({"limit":null})",
                kLimit + "invalid type: null, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":true})",
                kLimit + "invalid type: boolean `true`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":false})",
                kLimit + "invalid type: boolean `false`, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":[1]})",
                kLimit + "invalid type: sequence, expected usize"},
        ArgCase{"get_recent_events", R"({"limit":{"n":1}})",
                kLimit + "invalid type: map, expected usize"},
        ArgCase{"add_protected_path", "{}",
                kAdd + "command add_protected_path missing required key path"},
        ArgCase{"add_protected_path", "bytes",
                kAdd + "command add_protected_path expected a value for key path but the IPC "
                       "call used a bytes payload"},
        ArgCase{"add_protected_path", R"({"path":null})",
                kAdd + "invalid type: null, expected a string"},
        ArgCase{"add_protected_path", R"({"path":5})",
                kAdd + "invalid type: integer `5`, expected a string"},
        ArgCase{"add_protected_path", R"({"path":-1})",
                kAdd + "invalid type: integer `-1`, expected a string"},
        ArgCase{"add_protected_path", R"({"path":2.5})",
                kAdd + "invalid type: floating point `2.5`, expected a string"},
        ArgCase{"add_protected_path", R"({"path":true})",
                kAdd + "invalid type: boolean `true`, expected a string"},
        ArgCase{"add_protected_path", R"({"path":["/a"]})",
                kAdd + "invalid type: sequence, expected a string"},
        ArgCase{"add_protected_path", R"({"path":{}})",
                kAdd + "invalid type: map, expected a string"},
        ArgCase{"remove_protected_path", "{}",
                kRemove + "command remove_protected_path missing required key path"},
        ArgCase{"remove_protected_path", "bytes",
                kRemove + "command remove_protected_path expected a value for key path but the "
                          "IPC call used a bytes payload"},
        ArgCase{"remove_protected_path", R"({"path":null})",
                kRemove + "invalid type: null, expected a string"}));

// Only exact names are answered: case, surrounding spaces, a trailing newline or tab, or one
// letter more or less all leave the call unhandled and unanswered, for the shell to deal with. Not
// one of them writes the config file.
TEST(Router, LeavesOtherNamesUnansweredForTheShell) {
  TempDir dir;
  AppState state = state_for(dir.path());
  for (const char* name :
       {"", "Get_status", "GET_STATUS", "get_status ", " get_status", "get_statu", "get_status\n",
        "start_Monitoring", "stop_monitoring ", "get_recent_event", "add_protected_paths",
        "remove_protected_path\t", "plugin:event|listen"}) {
    const Outcome outcome = call(state, name, "{}");
    EXPECT_FALSE(outcome.handled) << '"' << name << '"';
    EXPECT_FALSE(outcome.answer) << '"' << name << '"';
  }
  EXPECT_FALSE(std::filesystem::exists(corvast_edr::config::config_path(dir.path())));
}

TEST(Router, AnswersEachOfTheSixCommands) {
  TempDir dir;
  write_config(dir.path(), {"/a"});
  write_log(dir.path(), "{\"n\":1}\n{\"n\":2}\n");
  AppState state = state_for(dir.path());
  // The exact member order of the status reply; event_count is 2 because the log holds two lines.
  const std::string status = R"({"running":false,"protected_paths":["/a"],)"
                             R"("process_telemetry":false,"event_count":2,"data_dir":)" +
                             json(corvast_edr::config::display(dir.path())).dump() + "}";

  // A bytes body or extra members do not change the status.
  EXPECT_EQ(call(state, "get_status", "{}").answer, (Answered{true, status}));
  // Extra members, "state" and "app" among them, change nothing; nor does a bytes body here.
  EXPECT_EQ(call(state, "get_status", R"({"state":{"running":true},"app":1,"limit":"x"})").answer,
            (Answered{true, status}));
  EXPECT_EQ(call_body(state, "get_status", varnek_shell::Body(std::vector<std::uint8_t>{0})).answer,
            (Answered{true, status}));
  // A limit of 0 gives an empty list. A limit of 1 gives the log's last record, {"n":2}.
  EXPECT_EQ(call(state, "get_recent_events", R"({"limit":0})").answer, (Answered{true, "[]"}));
  EXPECT_EQ(call(state, "get_recent_events", R"({"limit":1,"state":null})").answer,
            (Answered{true, R"([{"n":2}])"}));
  // The path is stored untrimmed, and an empty path is accepted; after "/a" is removed, the list
  // is [" /b ", ""], as checked at the end.
  EXPECT_EQ(call(state, "add_protected_path", R"({"path":" /b ","app":null})").answer,
            (Answered{true, "null"}));
  EXPECT_EQ(call(state, "remove_protected_path", R"({"path":"/a"})").answer,
            (Answered{true, "null"}));
  EXPECT_EQ(call(state, "add_protected_path", R"({"path":""})").answer, (Answered{true, "null"}));
  // Stopping writes "1" to the shutdown marker.
  EXPECT_EQ(call(state, "stop_monitoring", "{}").answer, (Answered{true, "null"}));
  EXPECT_EQ(read_file(corvast_edr::config::shutdown_marker_path(dir.path())), "1");

  const auto after = call(state, "get_status", "{}");
  ASSERT_TRUE(after.answer);
  EXPECT_EQ(json::parse(after.answer->text)["protected_paths"], json::parse(R"([" /b ",""])"));
}

// Brackets nested `levels` deep; for example nested(2) is "[[]]".
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(Router, RecentEventsSkipLinesNestedTooDeeplyEachInItsPlace) {
  TempDir dir;
  // A line that anyone can append: a hundred thousand levels would exhaust the stack.
  write_log(dir.path(), "{\"n\":1}\n" + nested(512) + "\n" + nested(513) + "\n" + R"({"a":)" +
                            nested(512) + "}\n" + nested(100'000) + "\n");
  AppState state = state_for(dir.path());
  const auto outcome = call(state, "get_recent_events", R"({"limit":4})");
  ASSERT_TRUE(outcome.answer);
  ASSERT_TRUE(outcome.answer->ok);
  // The last four lines give only the 512-deep one: the three too-deep lines are dropped but still
  // count toward the limit.
  EXPECT_EQ(outcome.answer->text, "[" + nested(512) + "]");
  // Five lines add {"n":1} after it, newest first.
  EXPECT_EQ(call(state, "get_recent_events", R"({"limit":5})").answer,
            (Answered{true, "[" + nested(512) + R"(,{"n":1}])"}));
}

TEST(Router, PassesACommandsOwnErrorOnUnchanged) {
  TempDir dir;
  const auto path = corvast_edr::config::config_path(dir.path());
  // Every command that reads the config then fails with "failed to parse" and the path.
  corvast_edr_gui::testing::write_file(path, "not json");
  AppState state = state_for(dir.path());
  const std::string text = "failed to parse " + corvast_edr::config::display(path);
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"get_status", "{}"},
           {"start_monitoring", "{}"},
           {"add_protected_path", R"({"path":"/b"})"},
           {"remove_protected_path", R"({"path":"/b"})"}}) {
    const Outcome outcome = call(state, name, body);
    EXPECT_TRUE(outcome.handled);
    ASSERT_TRUE(outcome.answer) << name;
    EXPECT_EQ(*outcome.answer, (Answered{false, text})) << name;
  }
  // The failed start writes no pid file and leaves the running flag false.
  EXPECT_FALSE(std::filesystem::exists(corvast_edr::config::pid_path(dir.path())));
  EXPECT_FALSE(state.running_flag->load());
}

}  // namespace
