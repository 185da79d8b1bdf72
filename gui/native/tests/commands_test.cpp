// The status, protected-path and recent-events commands on real data folders.

#include "commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands_test_support.hpp"
#include "corvast_edr/config.hpp"
#include "corvast_edr/telemetry.hpp"

namespace {

using namespace corvast_edr_gui::commands;
using corvast_edr_gui::testing::read_file;
using corvast_edr_gui::testing::Recorder;
using corvast_edr_gui::testing::recording_app;
using corvast_edr_gui::testing::state_for;
using corvast_edr_gui::testing::TempDir;
using corvast_edr_gui::testing::wait_for;
using corvast_edr_gui::testing::write_config;
using corvast_edr_gui::testing::write_file;
using corvast_edr_gui::testing::write_log;
using nlohmann::json;
namespace config = corvast_edr::config;

// The answer as compact JSON text, so each case can compare against one literal.
std::string recent_text(const AppState& state, std::uint64_t limit) {
  return json(get_recent_events(state, limit)).dump();
}

// The stat result is ignored; st starts zeroed, so a failure gives inode 0.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(AppState, IsIdleBeforeAnyCommand) {
  // A fresh state holds two distinct flags, both false, before any command.
  const AppState state;
  EXPECT_FALSE(state.running_flag->load());
  EXPECT_FALSE(state.stop_flag->load());
  EXPECT_NE(state.running_flag, state.stop_flag);
}

TEST(GetStatus, AnswersTheRecordInItsKeyOrder) {
  TempDir dir;
  write_config(dir.path(), {"/etc/hosts", "/home/u/.ssh"}, true);
  write_log(dir.path(), "{}\n{}\n");
  const AppState state = state_for(dir.path());

  const auto status = get_status(state);
  ASSERT_TRUE(status) << status.error();
  // The keys come in the record's order (running, protected_paths, process_telemetry, event_count,
  // data_dir), not sorted.
  EXPECT_EQ(to_json_text(*status),
            R"({"running":false,"protected_paths":["/etc/hosts","/home/u/.ssh"],)"
            R"("process_telemetry":true,"event_count":2,"data_dir":")" +
                dir.path().string() + R"("})");

  // The state is const, but the flag is shared through a pointer, so get_status reads the running
  // value stored here.
  state.running_flag->store(true);
  EXPECT_TRUE(get_status(state)->running);
}

struct CountCase {
  const char* name;
  std::optional<std::string> log;  // none: no events.jsonl
  std::uint64_t count;
};
// Test listings show the case, not its bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class GetStatusCount : public testing::TestWithParam<CountCase> {};

TEST_P(GetStatusCount, CountsLinesWhateverTheirBytes) {
  TempDir dir;
  write_config(dir.path(), {});
  if (GetParam().log) write_log(dir.path(), *GetParam().log);
  const auto status = get_status(state_for(dir.path()));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->event_count, GetParam().count);
}

// The count is the number of line feeds, plus one for non-empty text after the last: "a\nb" gives
// 2, "\n\n\n" gives 3, and "a\rb\r" gives 1 because a lone carriage return ends no line.
INSTANTIATE_TEST_SUITE_P(
    Logs, GetStatusCount,
    testing::Values(CountCase{"no_log", std::nullopt, 0}, CountCase{"empty", "", 0},
                    CountCase{"one_line_feed", "\n", 1},
                    CountCase{"last_line_without_feed", "{\"a\":1}\n{\"b\":2}", 2},
                    CountCase{"both_lines_ended", "{\"a\":1}\n{\"b\":2}\n", 2},
                    CountCase{"crlf", "{}\r\n{}\r\n", 2}, CountCase{"empty_lines", "\n\n\n", 3},
                    CountCase{"lone_cr_is_no_line_end", "a\rb\r", 1},
                    // A write torn inside a multi-byte character: every line still counts.
                    CountCase{"torn_character", "{\"path\":\"\xe3\x81\n{}\n{\"x\":\"\xff\"}", 3},
                    CountCase{"not_utf8_anywhere", "\xff\xfe\n\xc0\n", 2}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(GetStatus, CountsAcrossReadChunks) {
  TempDir dir;
  write_config(dir.path(), {});
  std::string log;
  const std::string line =
      corvast_edr::telemetry::EventData::file_access("/etc/hosts", "modified").to_json_line() +
      "\n";
  while (log.size() < 3 * 1024 * 1024) log += line;
  log += "tail without feed";
  write_log(dir.path(), log);
  const auto status = get_status(state_for(dir.path()));
  ASSERT_TRUE(status);
  // Every feed counts one, and the tail without a feed adds one more.
  EXPECT_EQ(status->event_count, static_cast<std::uint64_t>(std::ranges::count(log, '\n')) + 1);
}

TEST(GetStatus, AnUnreadableLogCountsZero) {
  TempDir dir;
  write_config(dir.path(), {});
  // A folder in place of the log can't be read as a file; the status counts zero rather than
  // failing.
  std::filesystem::create_directory(config::log_path(dir.path()));
  const auto status = get_status(state_for(dir.path()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->event_count, 0u);
}

TEST(GetStatus, CreatesAMissingConfigurationWithTheDefaults) {
  TempDir dir;
  const auto status = get_status(state_for(dir.path()));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->protected_paths, config::Config::default_().protected_paths);
  // The default configuration has process_telemetry off, and it is written to disk as well as
  // answered.
  EXPECT_FALSE(status->process_telemetry);
  EXPECT_EQ(read_file(config::config_path(dir.path())),
            config::to_file_text(config::Config::default_()));
}

TEST(GetStatus, ShowsReplacementCharactersForABadFolderName) {
  TempDir dir;
  const auto data_dir = dir.path() / "data\xff";
  std::filesystem::create_directory(data_dir);
  const auto status = get_status(state_for(data_dir));
  ASSERT_TRUE(status) << status.error();
  // The 0xff byte in the folder name comes back as U+FFFD (bytes EF BF BD), so the status stays
  // valid JSON.
  EXPECT_EQ(status->data_dir, dir.path().string() + "/data\xef\xbf\xbd");
  EXPECT_TRUE(json::accept(to_json_text(*status)));
}

TEST(Commands, AnIllFormedConfigurationIsRefusedAndLeftAsItWas) {
  TempDir dir;
  // The trailing comma makes the file ill-formed JSON.
  const std::string bytes = "{\"protected_paths\": [\"/a\",]}";
  const auto path = config::config_path(dir.path());
  write_file(path, bytes);
  const AppState state = state_for(dir.path());
  const std::string prefix = "failed to parse " + config::display(path);

  const auto status = get_status(state);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with(prefix)) << status.error();
  const auto added = add_protected_path(state, "/b");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with(prefix)) << added.error();
  const auto removed = remove_protected_path(state, "/a");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with(prefix)) << removed.error();
  // The outermost message only: no chain of causes joined on.
  EXPECT_EQ(status.error(), prefix);
  // No command may rewrite a file it could not parse.
  EXPECT_EQ(read_file(path), bytes);
}

TEST(AddProtectedPath, AppendsAndSaves) {
  TempDir dir;
  write_config(dir.path(), {"/a"});
  const AppState state = state_for(dir.path());
  ASSERT_TRUE(add_protected_path(state, "/b"));
  ASSERT_TRUE(add_protected_path(state, "/A"));  // case matters
  ASSERT_TRUE(add_protected_path(state, ""));    // taken as sent
  // Paths are appended in order, compared with case, and taken as sent, even the empty one.
  EXPECT_EQ(get_status(state)->protected_paths, (std::vector<std::string>{"/a", "/b", "/A", ""}));
}

TEST(AddProtectedPath, ADuplicateLeavesTheFileUntouched) {
  TempDir dir;
  const auto path = config::config_path(dir.path());
  // Not our layout: a rewrite would show.
  const std::string bytes = R"({"protected_paths":["/a","/b"],"extra":1})";
  write_file(path, bytes);
  const ino_t before = inode_of(path);
  ASSERT_TRUE(add_protected_path(state_for(dir.path()), "/b"));
  EXPECT_EQ(read_file(path), bytes);
  // The same inode shows the file wasn't replaced by a new one.
  EXPECT_EQ(inode_of(path), before);
}

TEST(RemoveProtectedPath, DropsEveryEqualEntryAndKeepsTheOrder) {
  TempDir dir;
  write_config(dir.path(), {"/x", "/a", "/y", "/a", "/A", "/z"}, true);
  const AppState state = state_for(dir.path());
  // Both "/a" entries go, "/A" stays because case matters, and the rest keep their order.
  ASSERT_TRUE(remove_protected_path(state, "/a"));
  config::Config expected;
  expected.protected_paths = {"/x", "/y", "/A", "/z"};
  expected.process_telemetry = true;
  EXPECT_EQ(read_file(config::config_path(dir.path())), config::to_file_text(expected));
}

TEST(RemoveProtectedPath, RewritesInOurLayoutAndDropsUnknownKeys) {
  TempDir dir;
  const auto path = config::config_path(dir.path());
  // Removing a path that isn't there still rewrites the file, unlike adding a duplicate, and the
  // unknown "extra" key is lost.
  write_file(path, R"({"extra":[1,2],"protected_paths":["/a"],"process_telemetry":true})");
  ASSERT_TRUE(remove_protected_path(state_for(dir.path()), "/not-there"));
  config::Config expected;
  expected.protected_paths = {"/a"};
  expected.process_telemetry = true;
  EXPECT_EQ(read_file(path), config::to_file_text(expected));
}

TEST(StopMonitoring, WhenIdleMarksACleanShutdownAndTouchesNothingElse) {
  TempDir dir;
  write_file(config::pid_path(dir.path()), "123");
  AppState state = state_for(dir.path());
  stop_monitoring(state);
  // An idle stop writes the marker "1" and sets the stop flag, but leaves the pid file alone and
  // creates no configuration.
  EXPECT_EQ(read_file(config::shutdown_marker_path(dir.path())), "1");
  EXPECT_EQ(read_file(config::pid_path(dir.path())), "123");
  EXPECT_FALSE(state.running_flag->load());
  EXPECT_TRUE(state.stop_flag->load());
  EXPECT_FALSE(std::filesystem::exists(config::config_path(dir.path())));
}

TEST(StartMonitoring, AnIllFormedConfigurationStartsNothing) {
  TempDir dir;
  write_file(config::config_path(dir.path()), "[");
  AppState state = state_for(dir.path());
  const auto stop_flag = state.stop_flag;
  // The AppHandle is default-made; the parse failure comes before anything is sent.
  const auto answer = start_monitoring(varnek_shell::AppHandle{}, state);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("failed to parse ")) << answer.error();
  EXPECT_FALSE(state.running_flag->load());
  // A refused start keeps the same stop flag and writes no pid file.
  EXPECT_EQ(state.stop_flag, stop_flag);
  EXPECT_FALSE(std::filesystem::exists(config::pid_path(dir.path())));
}

TEST(StartMonitoring, AStartAfterAStopLeavesTheOldRunStoppedAndMakesNewFlags) {
  TempDir dir;
  TempDir watched;
  write_config(dir.path(), {watched.path().string()});
  AppState state = state_for(dir.path());
  auto recorder = std::make_shared<Recorder>();
  const auto app = recording_app(recorder, corvast_edr::config::log_path(dir.path()));
  ASSERT_TRUE(start_monitoring(app, state));
  // The first run is certainly watching, so that it is still there at the second start.
  ASSERT_TRUE(wait_for([&] {
    write_file(watched.path() / "probe", "x");
    return recorder->count_if([](const auto&) { return true; }) > 0;
  }));
  const auto first_stop = state.stop_flag;
  const auto first_running = state.running_flag;
  stop_monitoring(state);
  ASSERT_TRUE(start_monitoring(app, state));

  EXPECT_TRUE(first_stop->load()) << "the first run's stop request was withdrawn";
  // A start after a stop makes new flags instead of reusing the old run's.
  EXPECT_NE(state.stop_flag, first_stop);
  EXPECT_NE(state.running_flag, first_running);
  EXPECT_FALSE(state.stop_flag->load());
  stop_monitoring(state);

  // Each run's task holds its flags until it ends, and both must end before the folders go:
  // then only the copies here and in the state are left.
  const std::shared_ptr<std::atomic<bool>>* const held[] = {&first_stop, &first_running,
                                                            &state.stop_flag, &state.running_flag};
  EXPECT_TRUE(wait_for([&] {
    return std::ranges::all_of(held, [&](const auto* flag) {
      return flag->use_count() ==
             std::ranges::count_if(held, [&](const auto* other) { return *other == *flag; });
    });
  }));
}

// numbered_lines(3) is {"n":1}, {"n":2} and {"n":3}, each followed by a feed.
std::string numbered_lines(int count) {
  std::string log;
  for (int i = 1; i <= count; ++i) log += "{\"n\":" + std::to_string(i) + "}\n";
  return log;
}

struct RecentCase {
  const char* name;
  std::optional<std::string> log;
  std::uint64_t limit;
  const char* reply;
};
void PrintTo(const RecentCase& c, std::ostream* os) { *os << c.name; }

class GetRecentEvents : public testing::TestWithParam<RecentCase> {};

TEST_P(GetRecentEvents, AnswersTheNewestLinesFirst) {
  TempDir dir;
  if (GetParam().log) write_log(dir.path(), *GetParam().log);
  EXPECT_EQ(recent_text(state_for(dir.path()), GetParam().limit), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, GetRecentEvents,
    testing::Values(
        RecentCase{"no_log", std::nullopt, 200, "[]"}, RecentCase{"empty", "", 200, "[]"},
        RecentCase{"limit_zero", numbered_lines(3), 0, "[]"},
        RecentCase{"fewer_than_the_limit", numbered_lines(3), 200, R"([{"n":3},{"n":2},{"n":1}])"},
        RecentCase{"three_of_two_hundred", numbered_lines(200), 3,
                   R"([{"n":200},{"n":199},{"n":198}])"},
        RecentCase{"last_without_feed", "{\"n\":1}\n{\"n\":2}", 5, R"([{"n":2},{"n":1}])"},
        // The empty last line uses the only place.
        RecentCase{"empty_last_line", "{\"n\":1}\n\n", 1, "[]"},
        RecentCase{"bad_newest_line", "{\"n\":1}\n{\"n\":2}\n{\"n\":3", 2, R"([{"n":2}])"},
        RecentCase{"bare_values", "42\n\"text\"\n-1.5\nnull\n[1,2]\n", 10,
                   R"([[1,2],null,-1.5,"text",42])"},
        RecentCase{"crlf", "{\"n\":1}\r\n{\"n\":2}\r\n", 5, R"([{"n":2},{"n":1}])"},
        RecentCase{"white_space_around", "  {\"n\":1} \t\n", 5, R"([{"n":1}])"},
        RecentCase{"trailing_text", "{\"n\":1} x\n{\"n\":2}{\"n\":3}\n", 5, "[]"},
        RecentCase{"last_key_wins", "{\"n\":1,\"n\":2}\n", 5, R"([{"n":2}])"},
        // A write torn inside a character spoils its own line only, and uses a place.
        RecentCase{"torn_character", "{\"n\":1}\n{\"p\":\"\xe3\x81\n{\"n\":3}\n", 5,
                   R"([{"n":3},{"n":1}])"},
        RecentCase{"torn_character_within_limit", "{\"n\":1}\n{\"p\":\"\xe3\x81\n{\"n\":3}\n", 2,
                   R"([{"n":3}])"},
        RecentCase{"not_utf8_anywhere", "\xff\n\xfe\xfe\n", 5, "[]"},
        RecentCase{"escapes_rewritten", "{\"s\":\"\\u0041\\n\\u00e9\\/\"}\n", 1,
                   "[{\"s\":\"A\\n\xc3\xa9/\"}]"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(GetRecentEventsRecord, ComesBackWithSortedKeys) {
  TempDir dir;
  write_log(dir.path(),
            R"({"severity":"CRITICAL","event_type":"FILE_ACCESS","action":"DETECTED",)"
            R"("timestamp":"2026-01-02T03:04:05.000000006+00:00","pid":7,"process":"cat",)"
            R"("path":"/etc/hosts","label":"file_access:modified:DETECTED"})"
            "\n");
  // The record comes back with its keys sorted, whatever order the log gave them.
  EXPECT_EQ(recent_text(state_for(dir.path()), 1),
            R"([{"action":"DETECTED","event_type":"FILE_ACCESS",)"
            R"("label":"file_access:modified:DETECTED","path":"/etc/hosts","pid":7,)"
            R"("process":"cat","severity":"CRITICAL",)"
            R"("timestamp":"2026-01-02T03:04:05.000000006+00:00"}])");
}

TEST(GetRecentEventsRecord, ReadsLinesLongerThanOneReadAndAcrossMany) {
  TempDir dir;
  // A line of over 300 KiB, longer than one read, first and last, with 5000 short lines between
  // them.
  const std::string long_path(300 * 1024, 'p');
  std::string log = "{\"n\":0,\"path\":\"" + long_path + "\"}\n";
  log += numbered_lines(5000);
  log += "{\"n\":5001,\"path\":\"" + long_path + "\"}";
  write_log(dir.path(), log);
  const auto events = get_recent_events(state_for(dir.path()), 10'000);
  ASSERT_EQ(events.size(), 5002u);
  EXPECT_EQ(events.front()["n"], 5001);
  EXPECT_EQ(events.front()["path"], long_path);
  // Newest first: index 0 is n 5001, index 5001 - i is line n i, and the last is the oldest, n 0.
  for (int i = 1; i <= 5000; ++i) ASSERT_EQ(events[5001 - i]["n"], i);
  EXPECT_EQ(events.back()["path"], long_path);
}

}  // namespace
