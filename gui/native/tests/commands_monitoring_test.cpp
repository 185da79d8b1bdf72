// Monitoring end to end: the commands, the task, the real watcher and a recording handle.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "commands_test_support.hpp"
#include "corvast_edr/config.hpp"

namespace {

using namespace corvast_edr_gui::commands;
using corvast_edr_gui::testing::read_file;
using corvast_edr_gui::testing::Recorder;
using corvast_edr_gui::testing::SentEvent;
using corvast_edr_gui::testing::TempDir;
using corvast_edr_gui::testing::wait_for;
using corvast_edr_gui::testing::write_config;
using corvast_edr_gui::testing::write_file;
using nlohmann::json;
namespace config = corvast_edr::config;

using Flag = std::weak_ptr<std::atomic<bool>>;

// Splits on line feeds; a last line without one is still kept, and a final feed adds no empty
// entry, so "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets a data folder whose configuration watches one other temporary folder.
class Monitoring : public testing::Test {
 protected:
  void SetUp() override {
    state_.data_dir = data_.path();
    write_config(data_.path(), {watched_.path().string()});
  }

  void TearDown() override {
    // Stops first, then waits, because a task that still holds its flags may still be writing into
    // the temporary folders that are removed next.
    stop_monitoring(state_);
    // Detached tasks must be gone before their folders are.
    EXPECT_TRUE(wait_for([this] { return all_runs_ended(); }))
        << "a monitoring task outlived its stop";
  }

  // Keeps weak copies of every run's flags so that TearDown and the tests can tell when each run's
  // task has let go of them.
  Answer<> start() {
    auto answer = start_monitoring(app_, state_);
    runs_.push_back(state_.stop_flag);
    runs_.push_back(state_.running_flag);
    return answer;
  }

  // A live flag passes only if it is still the state's own and has at most two owners: the state's
  // pointer and `held` here; a third owner means a task still holds it, and any live flag of an
  // older run fails.
  bool all_runs_ended() const {
    for (const auto& flag : runs_) {
      // Only the state's own reference may be left.
      const auto held = flag.lock();
      if (held && held != state_.stop_flag && held != state_.running_flag) return false;
      if (held && held.use_count() > 2) return false;
    }
    return true;
  }

  static bool names(const SentEvent& event, const std::filesystem::path& path) {
    // Parsed without exceptions, so a payload that isn't JSON becomes a discarded value, isn't an
    // object and names nothing.
    const auto record = json::parse(event.payload, nullptr, false);
    return record.is_object() && record.value("path", "") == path.string();
  }

  // Events whose record names `path`.
  std::size_t events_for(const std::filesystem::path& path) const {
    return recorder_->count_if([&](const SentEvent& event) { return names(event, path); });
  }

  bool saw(const std::filesystem::path& path) const {
    return recorder_->any_of([&](const SentEvent& event) { return names(event, path); });
  }

  // The task sets its watches up after the start has answered: touch a probe until it is seen.
  // Each call has a probe of its own, so that a record of an earlier run's watch cannot pass for
  // one of the current run's.
  bool watching() {
    // The counter gives each call a new name, e.g. probe-1 then probe-2, so only the current run's
    // watch can answer.
    const auto probe = watched_.path() / ("probe-" + std::to_string(++probes_));
    // The probe is rewritten on every retry, because a write made before the watch existed is
    // never reported.
    return wait_for([&] {
      write_file(probe, "x");
      return saw(probe);
    });
  }

  TempDir data_;
  TempDir watched_;
  AppState state_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // The recording handle is given the log's path, so each recorded event carries the log as it
  // stood when it was sent.
  varnek_shell::AppHandle app_ =
      corvast_edr_gui::testing::recording_app(recorder_, config::log_path(data_.path()));
  std::vector<Flag> runs_;
  int probes_ = 0;
};

TEST_F(Monitoring, AChangeIsLoggedThenSentAsTheSameLine) {
  // A marker left from an earlier shutdown must be removed by the start and written again with "1"
  // by the stop.
  write_file(config::shutdown_marker_path(data_.path()), "1");
  ASSERT_TRUE(start());
  EXPECT_TRUE(state_.running_flag->load());
  EXPECT_EQ(read_file(config::pid_path(data_.path())), std::to_string(::getpid()));
  EXPECT_FALSE(std::filesystem::exists(config::shutdown_marker_path(data_.path())));

  ASSERT_TRUE(watching());
  const auto file = watched_.path() / "notes.txt";
  write_file(file, "changed");
  ASSERT_TRUE(wait_for([&] { return saw(file); }));

  const auto events = recorder_->snapshot();
  const auto log = lines_of(read_file(config::log_path(data_.path())));
  // The log may be ahead of the page, because each line is written before its event is sent, never
  // the other way round.
  ASSERT_GE(log.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const SentEvent& event = events[i];
    EXPECT_EQ(event.name, "edr-event");
    // Same index, same text: the events reach the page in the log's order.
    EXPECT_EQ(event.payload, log[i]) << "key for key the log's line";
    // The line was on disk before the page heard of it.
    EXPECT_NE(event.log_when_sent.find(event.payload + "\n"), std::string::npos);
    const auto record = json::parse(event.payload);
    EXPECT_EQ(record["severity"], "CRITICAL");
    EXPECT_EQ(record["event_type"], "FILE_ACCESS");
    EXPECT_EQ(record["action"], "DETECTED");
    EXPECT_TRUE(record["label"].get<std::string>().starts_with("file_access:"));
  }

  stop_monitoring(state_);
  EXPECT_FALSE(state_.running_flag->load());
  EXPECT_EQ(read_file(config::shutdown_marker_path(data_.path())), "1");
  EXPECT_TRUE(wait_for([this] { return all_runs_ended(); }));
}

TEST_F(Monitoring, ADataFolderInsideTheWatchedFolderNeverRecordsItsOwnLogsAppends) {
  // The data folder sits inside the watched folder, so each append to its log is itself a change
  // under watch.
  const auto data = watched_.path() / ".corvast-edr";
  ASSERT_TRUE(config::prepare_data_dir(data));
  write_config(data, {watched_.path().string()});
  // The log exists before the start, so appends only modify it.
  write_file(config::log_path(data), "");
  state_.data_dir = data;
  ASSERT_TRUE(start());
  ASSERT_TRUE(watching());
  const auto file = watched_.path() / "notes.txt";
  write_file(file, "changed");
  ASSERT_TRUE(wait_for([&] { return saw(file); }));
  // A second probe after the change gives any event from the log's own appends time to arrive
  // before the count is checked.
  ASSERT_TRUE(watching());
  EXPECT_EQ(events_for(config::log_path(data)), 0U) << "the log recorded its own appends";
  // Every line of the log is one of the changes sent (each is logged just before it is sent).
  EXPECT_TRUE(wait_for([&] {
    return lines_of(read_file(config::log_path(data))).size() == recorder_->snapshot().size();
  }));
}

TEST_F(Monitoring, TwoStartsMakeOneRun) {
  ASSERT_TRUE(start());
  const auto stop_flag = state_.stop_flag;
  const auto running_flag = state_.running_flag;
  ASSERT_TRUE(start());
  // The second start, made while the first run is live, keeps the very same flags instead of
  // starting a second run.
  EXPECT_EQ(state_.stop_flag, stop_flag);
  EXPECT_EQ(state_.running_flag, running_flag);

  ASSERT_TRUE(watching());
  // A folder's creation is one notification; a second run would report it twice.
  const auto first = watched_.path() / "first";
  const auto second = watched_.path() / "second";
  std::filesystem::create_directory(first);
  ASSERT_TRUE(wait_for([&] { return saw(first); }));
  std::filesystem::create_directory(second);
  ASSERT_TRUE(wait_for([&] { return saw(second); }));
  // One event per folder: two runs would each have reported the creation.
  EXPECT_EQ(events_for(first), 1u);
  EXPECT_EQ(events_for(second), 1u);
}

TEST_F(Monitoring, AStopThenAStartAtOnceLeavesOnlyTheNewRun) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(watching());

  const Flag old_stop = state_.stop_flag;
  const Flag old_running = state_.running_flag;
  stop_monitoring(state_);
  // The new start must not clear the old run's stop flag, or that run would keep watching.
  ASSERT_TRUE(start());  // well within the old loop's one-second wait
  EXPECT_TRUE(state_.running_flag->load());
  if (const auto flag = old_stop.lock()) {
    EXPECT_TRUE(flag->load()) << "the old run's stop request was withdrawn";
  }

  // The old run ends by itself, and its end does not mark the new run stopped.
  EXPECT_TRUE(wait_for([&] { return old_stop.expired() && old_running.expired(); }));
  EXPECT_TRUE(state_.running_flag->load());
  const auto status = get_status(state_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);

  // Only the new run watches.
  ASSERT_TRUE(watching());
  const auto after = watched_.path() / "after";
  const auto marker = watched_.path() / "marker";
  std::filesystem::create_directory(after);
  ASSERT_TRUE(wait_for([&] { return saw(after); }));
  // The marker is seen after `after`, so any duplicate of `after` from a second watcher would have
  // arrived by then.
  std::filesystem::create_directory(marker);
  ASSERT_TRUE(wait_for([&] { return saw(marker); }));
  EXPECT_EQ(events_for(after), 1u);
}

TEST_F(Monitoring, AnOldRunEndingLateLeavesTheNewRunRunning) {
  // A run that ends by itself (nothing watchable) while a newer one starts leaves that running.
  write_config(data_.path(), {(watched_.path() / "missing").string()});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(start());
  const Flag first_running = state_.running_flag;
  // Waits until that run has ended or at least cleared its running flag before the configuration
  // is made valid again.
  ASSERT_TRUE(wait_for([&] { return first_running.expired() || !first_running.lock()->load(); }));
  write_config(data_.path(), {watched_.path().string()});
  ASSERT_TRUE(start());
  // Waiting for the old task to be fully gone shows that its late end did not clear the new run's
  // flag.
  EXPECT_TRUE(wait_for([&] { return first_running.expired(); }));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(state_.running_flag->load());
  ASSERT_TRUE(watching());
  const auto file = watched_.path() / "new";
  std::filesystem::create_directory(file);
  EXPECT_TRUE(wait_for([&] { return saw(file); }));
}

TEST_F(Monitoring, ABurstIsLoggedWholeBeforeThePageHearsOfItAndEachPayloadIsItsLine) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(watching());
  std::vector<std::filesystem::path> files;
  // 300 files in quick succession, so many records arrive and are logged together.
  for (int i = 0; i < 300; ++i) files.push_back(watched_.path() / ("burst-" + std::to_string(i)));
  for (const auto& file : files) write_file(file, "x");
  ASSERT_TRUE(wait_for([&] { return saw(files.back()); }));

  const auto events = recorder_->snapshot();
  const auto log = lines_of(read_file(config::log_path(data_.path())));
  ASSERT_GE(log.size(), events.size());
  std::size_t next_file = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].payload, log[i]);
    EXPECT_NE(events[i].log_when_sent.find(events[i].payload + "\n"), std::string::npos);
    const auto record = json::parse(events[i].payload);
    // A subsequence check: other records, such as modifications, may fall between the files' own,
    // but each file's first record must come in the order the files were made.
    if (next_file < files.size() && record["path"] == files[next_file].string()) ++next_file;
  }
  EXPECT_EQ(next_file, files.size()) << "the files' records in the order they were made";
}

TEST(OnFileEvents, TheWholeBatchIsLoggedBeforeTheFirstPageEventAndEachPayloadIsItsLine) {
  TempDir data;
  // The log ends in a torn line without a feed; the expected log below is that line with a feed
  // added and then the batch's lines, so appends start on a line of their own.
  write_file(config::log_path(data.path()), "{\"torn");
  auto recorder = std::make_shared<Recorder>();
  std::vector<corvast_edr::telemetry::EventData> batch;
  for (const char* path : {"/b/one", "/b/two", "/b/three"}) {
    batch.push_back(corvast_edr::telemetry::EventData::file_access(path, "created"));
  }
  // The batch's lines must also appear, exactly and only once, on standard output.
  testing::internal::CaptureStdout();
  on_file_events(corvast_edr_gui::testing::recording_app(recorder, config::log_path(data.path())),
                 data.path(), batch);
  const std::string printed = testing::internal::GetCapturedStdout();

  const std::string lines = corvast_edr::telemetry::to_json_lines(batch);
  const std::string log = "{\"torn\n" + lines;
  EXPECT_EQ(read_file(config::log_path(data.path())), log);
  EXPECT_EQ(printed, lines);
  const auto events = recorder->snapshot();
  ASSERT_EQ(events.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(events[i].name, "edr-event");
    EXPECT_EQ(events[i].payload, batch[i].to_json_line());
    // Every event, including the first, saw the complete log, so the whole batch was written
    // before any event went out.
    EXPECT_EQ(events[i].log_when_sent, log) << "the whole batch on disk first";
  }
}

// The parameter is the configuration's list of protected paths, neither of which can be watched.
class MonitoringNothingWatchable : public Monitoring,
                                   public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(MonitoringNothingWatchable, AnswersNullReportsOnStandardErrorAndEnds) {
  write_config(data_.path(), GetParam());
  testing::internal::CaptureStderr();
  const auto answer = start();
  // The start itself succeeds; the failure appears only once the run has begun.
  EXPECT_TRUE(answer);
  const bool ended = wait_for([this] { return !state_.running_flag->load(); });
  EXPECT_TRUE(wait_for([this] { return all_runs_ended(); }));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_NE(err.find("monitor loop exited with error: no protected paths could be watched (check "
                     "that they exist and are accessible)\n"),
            std::string::npos)
      << err;
  const auto status = get_status(state_);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
}

// One case with no paths at all, one with two paths that don't exist.
INSTANTIATE_TEST_SUITE_P(
    Configs, MonitoringNothingWatchable,
    testing::Values(std::vector<std::string>{},
                    std::vector<std::string>{"/nonexistent/varnek/a", "/nonexistent/varnek/b"}),
    [](const auto& case_info) { return case_info.param.empty() ? "empty_list" : "missing_paths"; });

}  // namespace
