// The monitor loop with its real inotify watcher, on fresh temporary folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "loop_fixture.hpp"

namespace corvast_edr::monitor {
namespace {

// Paths in the order they were recorded. An event without a path counts as "".
std::vector<std::string> paths_seen(const Collector<EventData>& events) {
  std::vector<std::string> seen;
  for (const auto& event : events.snapshot()) seen.push_back(event.path.value_or(""));
  return seen;
}

// Each new file written once: its created record, then its modified one.
std::vector<std::string> created_then_modified(const std::vector<std::string>& files) {
  // {a, b} gives {a, a, b, b}, because append_file on a new file yields a created record and then
  // a modified one.
  std::vector<std::string> expected;
  for (const auto& file : files) {
    expected.push_back(file);
    expected.push_back(file);
  }
  return expected;
}

// An empty entry list fails before any diagnostic record is written. The expired weak_ptr shows
// the loop destroyed its copy of the callback, which held token.
TEST_F(LoopTest, AnEmptyListIsAnErrorWithoutAnyRecordOrCall) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  auto result =
      watch_paths_stoppable({}, flag_, [token = std::move(token)](EventData) { ++*token; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kNothingWatched);
  EXPECT_TRUE(records_->snapshot().empty());
  EXPECT_TRUE(alive.expired()) << "the callback is released on the way out";
}

TEST_F(LoopTest, OnlyMissingEntriesGiveOneWarningEachThenTheError) {
  // The empty string counts as a missing entry. There is one warning per entry, in input order,
  // each with the entry text exactly as given.
  std::vector<std::string> paths = {dir / "absent", "", dir / "absent/deeper"};
  auto result = watch_paths_stoppable(paths, flag_, [](EventData) { ADD_FAILURE(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kNothingWatched);
  auto all = records_->snapshot();
  ASSERT_EQ(all.size(), 3U);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].level, diagnostics::Level::Warn);
    EXPECT_EQ(all[i].target, "corvast_edr::monitor");
    EXPECT_EQ(all[i].message, "protected path does not exist, skipping");
    EXPECT_EQ(all[i].fields, (Fields{{"path", paths[i]}}));
  }
}

// start returned only after both set-up records arrived, so the snapshot holds just these two.
TEST_F(LoopTest, MixedEntriesWatchTheOnesThatExist) {
  fs::create_directories(dir.path() / "here");
  start({dir / "missing", dir / "here"});
  auto all = records_->snapshot();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].message, "protected path does not exist, skipping");
  EXPECT_EQ(all[1].level, diagnostics::Level::Info);
  EXPECT_EQ(all[1].message, "watching protected path");
  EXPECT_EQ(all[1].fields, (Fields{{"path", dir / "here"}}));
  append_file(dir / "here/new.txt");
  EXPECT_TRUE(saw(dir / "here/new.txt", "created"));
  EXPECT_TRUE(saw(dir / "here/new.txt", "modified"));
  auto result = stop();
  EXPECT_TRUE(result);
}

TEST_F(LoopTest, AFileEntryReportsItsOwnChangesOnly) {
  std::string file = dir / "hosts";
  append_file(file);
  append_file(dir / "neighbour");
  start({file});
  append_file(dir / "neighbour", "y");
  append_file(dir / "hostsx", "y");
  append_file(file, "y");
  ASSERT_TRUE(saw(file, "modified"));
  for (const auto& event : events_->snapshot()) EXPECT_EQ(event.path, file);
}

TEST_F(LoopTest, AFolderTheWatcherRefusesIsAWarningWithTheWatcherError) {
  // A folder that may be searched but not read cannot be watched by an ordinary user. The check
  // runs in a child process, which drops root first where there is root to drop.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The parent folder gets 0755 so the unprivileged child can reach the two folders.
  fs::create_directories(dir.path() / "locked");
  fs::create_directories(dir.path() / "open");
  // Mode 0311 lets others search the folder but not list it, and listing is what the watcher is
  // refused.
  ASSERT_EQ(::chmod((dir.path() / "locked").c_str(), 0311), 0);
  ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 0755), 0);
  // The child reports through its exit code alone, using _exit so the test framework does not
  // carry on in the child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // With the flag set beforehand, the loop sets up both watches and then returns success at
    // once.
    flag_->store(true);
    auto result = watch_paths_stoppable({dir / "locked", dir / "open"}, flag_, [](EventData) {});
    auto all = records_->snapshot();
    // The record order shows the refused folder warned about first, with the system's errno text
    // in the error field, and the open folder still watched.
    bool ok = result.has_value() && all.size() == 2 && all[0].level == diagnostics::Level::Warn &&
              all[0].message == "failed to watch path" &&
              all[0].fields ==
                  Fields{{"path", dir / "locked"}, {"error", "Permission denied (os error 13)"}} &&
              all[1].message == "watching protected path" &&
              all[1].fields == Fields{{"path", dir / "open"}};
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong records or result; 3: could not drop root";
}

// "before" existed before start, so exactly two records come: the old path and then the new one.
TEST_F(LoopTest, ARenameGivesTwoRecordsOldPathFirst) {
  append_file(dir / "before");
  start({dir.path().string()});
  fs::rename(dir.path() / "before", dir.path() / "after");
  ASSERT_TRUE(saw(dir / "after", "renamed"));
  auto all = events_->snapshot();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].path, dir / "before");
  EXPECT_EQ(all[0].label, "file_access:renamed:DETECTED");
  EXPECT_EQ(all[1].path, dir / "after");
  EXPECT_EQ(all[1].label, "file_access:renamed:DETECTED");
}

// With the flag already set, the loop ends with success. It releases both the callback and its
// copy of the flag, leaving the fixture's as the only reference.
TEST_F(LoopTest, AStopAlreadySetEndsWithSuccessAtOnce) {
  flag_->store(true);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  auto result =
      watch_paths_stoppable({dir.path().string()}, flag_, [token = std::move(token)](EventData) {});
  EXPECT_TRUE(result);
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(flag_.use_count(), 1) << "the loop let go of its flag reference";
}

// The stop is seen while the loop waits for changes, so it has to notice the flag without any
// change arriving. The 2500ms bound allows for that check.
TEST_F(LoopTest, AStopWhileWaitingEndsTheLoopWithinAboutASecond) {
  start({dir.path().string()});
  auto asked = std::chrono::steady_clock::now();
  flag_->store(true);
  ASSERT_TRUE(corvast_edr::monitor::testing::wait_for([&] { return done_.load(); },
                                                      std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, BatchesKeepTheOrderOfTheChangesAndTheirLimit) {
  constexpr std::size_t limit = 16;
  // With 200 files there are 400 records and a limit of 16, so they must span at least 25 batches.
  start({dir.path().string()}, {}, limit);
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) files.push_back(dir / ("f" + std::to_string(i)));
  for (const auto& file : files) append_file(file, "x");
  ASSERT_TRUE(saw(files.back(), "modified"));
  // Order holds across batch boundaries: every file's created record comes before its modified
  // one, and files come in the order written.
  EXPECT_EQ(paths_seen(*events_), created_then_modified(files));
  for (std::size_t size : batch_sizes_->snapshot()) {
    EXPECT_GE(size, 1U);
    EXPECT_LE(size, limit);
  }
}

TEST_F(LoopTest, ABurstThatFindsTheLoopIdleThenBusyKeepsItsOrderWithEachChangeOnce) {
  hold_ = std::make_shared<Gate>();
  auto reads = std::make_shared<Collector<int>>();
  // The settings hook records every read the watcher makes, and hold_ blocks the first batch
  // callback.
  start({dir.path().string()}, WatcherSettings{[reads] { reads->push(0); }}, kBatchLimit);
  // The first change finds the loop waiting; the rest come while its first batch is held, so
  // the watcher's own thread has to read them.
  std::vector<std::string> files{dir / "first"};
  append_file(files.back(), "x");
  ASSERT_TRUE(hold_->wait_entered());
  // The count is taken once the first batch is blocked. Any later growth shows reads made while
  // the loop's thread is busy.
  const auto reads_before = reads->snapshot().size();
  for (int i = 0; i < 300; ++i) {
    files.push_back(dir / ("f" + std::to_string(i)));
    append_file(files.back(), "x");
  }
  EXPECT_TRUE(corvast_edr::monitor::testing::wait_for(
      [&] { return reads->snapshot().size() > reads_before; }));
  // All 301 files must then come through in order, with no change lost or repeated between the two
  // readers.
  hold_->open();
  ASSERT_TRUE(saw(files.back(), "modified"));
  EXPECT_EQ(paths_seen(*events_), created_then_modified(files));
}

TEST_F(LoopTest, ABatchedLoopStoppedHandsNothingMoreOn) {
  start({dir.path().string()}, {}, kBatchLimit);
  append_file(dir / "before");
  ASSERT_TRUE(saw(dir / "before", "created"));
  flag_->store(true);
  // This file is made after the stop is requested, and the stopped loop must not hand it on.
  append_file(dir / "after");
  ASSERT_TRUE(stop());
  EXPECT_EQ(count(dir / "after"), 0U);
}

TEST_F(LoopTest, TheSameFolderTwiceReportsEachChangeTwice) {
  // Each entry keeps its own watch. One new file then gives 2 created and 2 modified records,
  // hence the wait for 4.
  start({dir.path().string(), dir.path().string()});
  append_file(dir / "f");
  EXPECT_TRUE(corvast_edr::monitor::testing::wait_for([&] { return count(dir / "f") >= 4; }));
  auto all = events_->snapshot();
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(),
                    [](const EventData& e) { return e.label == "file_access:created:DETECTED"; }),
      2);
}

TEST_F(LoopTest, ARelativeEntryGivesAbsolutePaths) {
  fs::create_directories(dir.path() / "rel");
  auto previous = fs::current_path();
  // The entry is resolved against the working folder when the loop starts. The folder can be
  // restored once start has seen the set-up record.
  fs::current_path(dir.path());
  start({"rel"});
  fs::current_path(previous);
  append_file(dir / "rel/f");
  EXPECT_TRUE(saw(dir / "rel/f", "created"));
}

TEST_F(LoopTest, ANameThatIsNotUtf8IsReportedWithAReplacementCharacter) {
  start({dir.path().string()});
  // 0xFF is not valid UTF-8, so the name is reported with U+FFFD, encoded as EF BF BD.
  append_file(dir / "bad\xff.txt");
  EXPECT_TRUE(saw(dir / "bad\xEF\xBF\xBD.txt", "created"));
}

TEST_F(LoopTest, ANewSubFolderWithFilesMadeAtOnceIsReportedWhole) {
  start({dir.path().string()});
  // The nested folders appear before any watch can be placed on them, yet every level must still
  // be recorded as created.
  fs::create_directories(dir.path() / "a/b/c");
  append_file(dir / "a/b/c/f");
  for (const char* rel : {"a", "a/b", "a/b/c", "a/b/c/f"})
    EXPECT_TRUE(saw(dir / rel, "created")) << rel;
}

TEST_F(LoopTest, ADeletedWatchedFolderDoesNotEndTheLoop) {
  fs::create_directories(dir.path() / "gone");
  append_file(dir / "gone/file");
  fs::create_directories(dir.path() / "stays");
  start({dir / "gone", dir / "stays"});
  // The deleted root's file gets its deleted record, but the root folder itself gets none. The
  // other root keeps working.
  fs::remove_all(dir.path() / "gone");
  EXPECT_TRUE(saw(dir / "gone/file", "deleted"));
  append_file(dir / "stays/f");
  EXPECT_TRUE(saw(dir / "stays/f", "created"));
  EXPECT_FALSE(done_.load());
  EXPECT_EQ(count(dir / "gone"), 0U);
  EXPECT_TRUE(stop());
}

TEST_F(LoopTest, AQueueOverflowLeavesAChangedRecordForEachWatchedRoot) {
  long queue = 0;
  // The loop is checked against the kernel's queue limit, which is read from proc. An unknown or
  // very large limit skips the test to keep it bounded.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  if (queue <= 0 || queue > 200000) GTEST_SKIP() << "inotify queue length " << queue;
  fs::create_directories(dir.path() / "one");
  fs::create_directories(dir.path() / "two");
  auto gate = std::make_shared<Gate>();
  start({dir / "one", dir / "two"}, testing::holding_first_read(gate));
  append_file(dir / "one/first", "");
  // While the first read is held, queue+500 new files overflow the kernel queue.
  ASSERT_TRUE(gate->wait_entered());
  for (long i = 0; i < queue + 500; ++i) append_file(dir / ("one/" + std::to_string(i)), "");
  gate->open();
  // Changes made after the recovery come through, and the overflow's records before them.
  ASSERT_TRUE(settle(dir / "one", std::chrono::seconds(30)));
  // Each of the two roots gets exactly one changed record for the overflow, even though only "one"
  // was written to.
  EXPECT_EQ(count(dir / "one", "changed"), 1U);
  EXPECT_EQ(count(dir / "two", "changed"), 1U);
  auto all = events_->snapshot();
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(),
                    [](const EventData& e) { return e.label == "file_access:changed:DETECTED"; }),
      2);
}

}  // namespace
}  // namespace corvast_edr::monitor
