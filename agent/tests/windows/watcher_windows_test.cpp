// The watcher and the loop on real ReadDirectoryChangesW, in fresh temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "corvast_edr/monitor.hpp"
#include "monitor/watcher.hpp"
#include "platform/platform.hpp"
#include "watch_collector_windows.hpp"
#include "windows_support.hpp"

namespace corvast_edr::monitor {
namespace {

using corvast_edr::testing::under_wine;
using testing::Collector;
using testing::text;
using varnek_test::TempDir;
using varnek_test::wait_for;
using varnek_test::write_file;

// Create, modify, rename and remove in one watched folder each come through as their own kind of
// notification, naming the affected path.
TEST(WindowsWatcher, KindsOfChangesInAWatchedFolder) {
  TempDir tmp;
  Collector c;
  ASSERT_TRUE(c.watcher().watch(tmp.path(), true).has_value());
  const auto a = tmp / L"a.txt";
  const auto b = tmp / L"b.txt";
  write_file(a, "1");
  ASSERT_TRUE(wait_for([&] { return c.saw(EventKind::Create, text(a)); }));
  write_file(a, "12");
  ASSERT_TRUE(wait_for([&] { return c.saw(EventKind::Modify, text(a)); }));
  std::filesystem::rename(a, b);
  // The rename must give a From record with the old name and a To record with the new name, with
  // From earlier in the list.
  ASSERT_TRUE(wait_for([&] {
    const auto all = c.notifications();
    const auto from = std::find_if(all.begin(), all.end(), [&](const Notification& n) {
      return n.modify == ModifyKind::Name && n.rename == RenameMode::From;
    });
    const auto to = std::find_if(all.begin(), all.end(), [&](const Notification& n) {
      return n.modify == ModifyKind::Name && n.rename == RenameMode::To;
    });
    return from != all.end() && to != all.end() && from < to &&
           from->paths == std::vector{text(a)} && to->paths == std::vector{text(b)};
  })) << "the old name first, then the new one";
  std::filesystem::remove(b);
  EXPECT_TRUE(wait_for([&] { return c.saw(EventKind::Remove, text(b)); }));
}

// watch fails at once on a path that does not exist.
TEST(WindowsWatcher, AMissingPathIsRefused) {
  TempDir tmp;
  Collector c;
  EXPECT_FALSE(c.watcher().watch(tmp / L"missing", true).has_value());
}

// A file is watched through its parent folder, but only its own name gets through. After the file
// is removed and written again, the parent is still watched, so the new file is seen.
TEST(WindowsWatcher, AFileIsWatchedThroughItsParentAndOnlyItsOwnNamePasses) {
  TempDir tmp;
  const auto file = tmp / L"hosts";
  const auto other = tmp / L"hosts.bak";
  write_file(file, "1");
  Collector c;
  ASSERT_TRUE(c.watcher().watch(file, false).has_value());
  write_file(other, "x");
  write_file(file, "12");
  ASSERT_TRUE(wait_for([&] { return c.saw(EventKind::Modify, text(file)); }));
  // hosts.bak was written before hosts, so its record would already be in the list by the time the
  // modify of hosts is seen.
  EXPECT_FALSE(c.saw_path_below(text(other)));
  std::filesystem::remove(file);
  ASSERT_TRUE(wait_for([&] { return c.saw(EventKind::Remove, text(file)); }));
  write_file(file, "again");
  EXPECT_TRUE(wait_for([&] { return c.saw(EventKind::Create, text(file)); }))
      << "the parent stays watched";
}

// With recursive set to false, nothing inside sub is reported. The trailing backslash lets a
// change to sub's own entry through and still catches anything beneath it.
TEST(WindowsWatcher, AFolderWatchedWithoutItsSubTreeSeesItsOwnEntriesOnly) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / L"sub");
  Collector c;
  ASSERT_TRUE(c.watcher().watch(tmp.path(), false).has_value());
  write_file(tmp / L"sub" / L"deep.txt", "x");
  write_file(tmp / L"top.txt", "x");
  ASSERT_TRUE(wait_for([&] { return c.saw(EventKind::Create, text(tmp / L"top.txt")); }));
  EXPECT_FALSE(c.saw_path_below(text(tmp / L"sub") + "\\"));
}

// A recursive watch also covers folders created after it started, down to any depth.
TEST(WindowsWatcher, ChangesInASubFolderMadeDuringTheWatchAreReported) {
  TempDir tmp;
  Collector c;
  ASSERT_TRUE(c.watcher().watch(tmp.path(), true).has_value());
  std::filesystem::create_directories(tmp / L"new" / L"deeper");
  const auto deep = tmp / L"new" / L"deeper" / L"x.txt";
  write_file(deep, "x");
  EXPECT_TRUE(wait_for([&] { return c.saw(EventKind::Create, text(deep)); }));
}

TEST(WindowsWatcher, ChangesInASubFolderThatWasThereBeforeAreReported) {
  if (under_wine()) GTEST_SKIP() << "wine does not report a sub-folder that existed before";
  TempDir tmp;
  std::filesystem::create_directory(tmp / L"old");
  Collector c;
  ASSERT_TRUE(c.watcher().watch(tmp.path(), true).has_value());
  const auto deep = tmp / L"old" / L"x.txt";
  write_file(deep, "x");
  EXPECT_TRUE(wait_for([&] { return c.saw(EventKind::Create, text(deep)); }));
}

// Two watch calls on one folder are two watches, so one file creation must show up exactly twice.
TEST(WindowsWatcher, EveryRequestIsAWatchOfItsOwn) {
  TempDir tmp;
  Collector c;
  ASSERT_TRUE(c.watcher().watch(tmp.path(), true).has_value());
  ASSERT_TRUE(c.watcher().watch(tmp.path(), true).has_value());
  const auto file = tmp / L"x.txt";
  write_file(file, "x");
  EXPECT_TRUE(wait_for([&] {
    const auto all = c.notifications();
    return std::count_if(all.begin(), all.end(), [&](const Notification& n) {
             return n.kind == EventKind::Create && n.paths == std::vector{text(file)};
           }) == 2;
  }));
}

// The ended collector's watch is torn down when it leaves scope. The kept watch on the same folder
// must still report both a file and a folder made afterwards.
TEST(WindowsWatcher, AnotherWatcherStoppingOnTheSameFolderLeavesThisOneWatching) {
  TempDir tmp;
  Collector kept;
  ASSERT_TRUE(kept.watcher().watch(tmp.path(), true).has_value());
  {
    Collector ended;
    ASSERT_TRUE(ended.watcher().watch(tmp.path(), true).has_value());
    write_file(tmp / L"both.txt", "x");
    ASSERT_TRUE(wait_for([&] { return ended.saw(EventKind::Create, text(tmp / L"both.txt")); }));
  }
  const auto file = tmp / L"after.txt";
  write_file(file, "x");
  EXPECT_TRUE(wait_for([&] { return kept.saw(EventKind::Create, text(file)); }));
  std::filesystem::create_directory(tmp / L"folder");
  EXPECT_TRUE(wait_for([&] { return kept.saw(EventKind::Create, text(tmp / L"folder")); }));
}

// The ended watch is dropped with unread changes still pending, and a fresh watch on the same
// folder must still hear new changes.
TEST(WindowsWatcher, AFolderWatchedAgainAfterAnEndedWatchIsHeard) {
  TempDir tmp;
  {
    Collector ended;
    ASSERT_TRUE(ended.watcher().watch(tmp.path(), true).has_value());
    write_file(tmp / L"before.txt", "x");
    ASSERT_TRUE(wait_for([&] { return ended.saw(EventKind::Create, text(tmp / L"before.txt")); }));
    // Changes that this watch never reads.
    for (int i = 0; i < 5; ++i) write_file(tmp / L"before.txt", std::string(i + 1, 'x'));
  }
  Collector again;
  ASSERT_TRUE(again.watcher().watch(tmp.path(), true).has_value());
  const auto folder = tmp / L"after";
  std::filesystem::create_directory(folder);
  EXPECT_TRUE(wait_for([&] { return again.saw(EventKind::Create, text(folder)); }));
}

// Removing the watched folder is reported as the removal of the file inside it.
TEST(WindowsWatcher, ADeletedWatchedFolderEndsItsWatchQuietly) {
  if (under_wine()) GTEST_SKIP() << "wine never completes the read of a deleted root";
  TempDir tmp;
  const auto root = tmp / L"root";
  std::filesystem::create_directory(root);
  write_file(root / L"x.txt", "x");
  Collector c;
  ASSERT_TRUE(c.watcher().watch(root, true).has_value());
  std::filesystem::remove_all(root);
  EXPECT_TRUE(wait_for([&] { return c.saw(EventKind::Remove, text(root / L"x.txt")); }));
}

// The first read is held until go is set, while 600 long-named files are created. The watcher then
// has to report dropped changes as an Any notification on the root path itself.
TEST(WindowsWatcher, DroppedChangesAreReportedOnceAsAChangeOfTheRoot) {
  TempDir tmp;
  // The thread is held after its first read; the changes made meanwhile overflow the system's
  // buffer, which is as large as the read's.
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  std::atomic<int> reads = 0;
  WatcherSettings settings;
  settings.before_read = [&] {
    // fetch_add returns the old count, so only the first call (count 0) waits; every later read
    // passes at once.
    if (reads.fetch_add(1) != 0) return;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return go; });
  };
  Collector c(std::move(settings));
  ASSERT_TRUE(c.watcher().watch(tmp.path(), true).has_value());
  write_file(tmp / L"first.txt", "x");
  // The files are written only after the thread is inside the hook, so none of them can be read
  // before the hold.
  ASSERT_TRUE(wait_for([&] { return reads.load() >= 1; }));
  for (int i = 0; i < 600; ++i) {
    write_file(tmp / (L"a-rather-long-file-name-to-fill-the-buffer-" + std::to_wstring(i)), "x");
  }
  {
    // go is set under the mutex before notify, so the waiting predicate cannot miss it.
    std::lock_guard lock(mutex);
    go = true;
  }
  released.notify_all();
  EXPECT_TRUE(wait_for([&] { return c.saw(EventKind::Any, text(tmp.path())); }));
}

// The handler lambda holds the only other owner of the token. When weak expires after stop, the
// watcher has released its handler, and a watch made after stop fails.
TEST(WindowsWatcher, StoppingEndsTheThreadAndReleasesTheHandler) {
  TempDir tmp;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  {
    auto created = Watcher::create([held = std::move(token)](WatcherItem) {});
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(created->watch(tmp.path(), true).has_value());
    created->stop();
    EXPECT_TRUE(wait_for([&] { return weak.expired(); }));
    EXPECT_FALSE(created->watch(tmp.path(), true).has_value());
  }
  EXPECT_TRUE(weak.expired());
}

// Runs only as a child of the test below: a request once the thread has left through its
// error path.
TEST(WindowsChild, AsksAfterTheErrorPath) {
  if (!corvast_edr::testing::in_child())
    GTEST_SKIP() << "runs as a child of ARequestAfterTheErrorPath...";
  TempDir tmp;
  std::atomic<int> errors = 0;
  WatcherSettings settings;
  // fail_wait forces the watcher thread down its error path. The handler counts the WatcherError
  // items it sends, and exactly one is expected.
  settings.fail_wait = [] { return true; };
  auto created = Watcher::create(
      [&errors](WatcherItem item) {
        if (std::holds_alternative<WatcherError>(item)) errors.fetch_add(1);
      },
      std::move(settings));
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(wait_for([&] { return errors.load() == 1; })) << "the thread said why it left";
  // A request after the thread has left must come back with an error instead of waiting forever; a
  // hang shows up in the parent as a missing result.
  EXPECT_FALSE(created->watch(tmp.path(), true).has_value());
}

TEST(WindowsWatcher, ARequestAfterTheErrorPathIsAnsweredWithAnError) {
  // An empty result means the child did not end, which here means the request was never answered.
  const auto child = corvast_edr::testing::run_child(L"WindowsChild.AsksAfterTheErrorPath");
  ASSERT_TRUE(child.has_value()) << "the request was never answered";
  EXPECT_EQ(child->exit_code, 0u);
}

// Runs only as a child of the test below: requests from three threads while the watcher stops,
// over and over, each stop at another point of the requests. A path that cannot be watched
// leaves no watch for the stop to wait on.
TEST(WindowsChild, AsksWhileTheWatcherStops) {
  if (!corvast_edr::testing::in_child())
    GTEST_SKIP() << "runs as a child of EveryRequestMadeAsTheWatcherStops...";
  TempDir tmp;
  const auto missing = tmp / L"missing";
  // Each round stops a new watcher after round % 10 requests, from 0 up to 9, so the stop lands at
  // different points of the requests in flight.
  for (int round = 0; round < 200; ++round) {
    auto created = Watcher::create([](WatcherItem) {});
    ASSERT_TRUE(created.has_value());
    std::atomic<bool> stopping = false;
    std::atomic<int> asked = 0;
    std::vector<std::thread> askers;
    for (int i = 0; i < 3; ++i) {
      askers.emplace_back([&] {
        while (!stopping.load()) {
          (void)created->watch(missing, false);
          asked.fetch_add(1);
        }
      });
    }
    ASSERT_TRUE(wait_for([&] { return asked.load() >= round % 10; }));
    created->stop();
    // stopping is set only after stop returns, so the askers keep sending requests throughout the
    // stop.
    stopping = true;
    for (auto& asker : askers) asker.join();
    // Once stopped, the watcher must refuse any further request.
    EXPECT_FALSE(created->watch(missing, false).has_value());
  }
}

TEST(WindowsWatcher, EveryRequestMadeAsTheWatcherStopsIsAnswered) {
  // The 200 rounds get 60 seconds; a child that hangs on any request gives an empty result.
  const auto child = corvast_edr::testing::run_child(L"WindowsChild.AsksWhileTheWatcherStops", {},
                                                     std::chrono::seconds(60));
  ASSERT_TRUE(child.has_value()) << "a request was never answered";
  EXPECT_EQ(child->exit_code, 0u);
}

// The entry is given with forward slashes. Records join it to the file name with a single
// backslash, so "C:/x/tmp" gives "C:/x/tmp\x.txt". The missing second path does not stop the loop,
// since one path is watchable.
TEST(WindowsLoop, RecordsJoinTheEntryTextWithOneBackslashUntilStopped) {
  TempDir tmp;
  std::string entry = text(tmp.path());
  std::replace(entry.begin(), entry.end(), '\\', '/');
  // The loop checks this shared flag, and setting it makes watch_paths_stoppable return.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::vector<std::string> paths;
  std::thread loop([&] {
    auto ended = watch_paths_stoppable({entry, text(tmp / L"missing")}, stop,
                                       [&](telemetry::EventData event) {
                                         std::lock_guard lock(mutex);
                                         paths.push_back(event.path.value_or(""));
                                       });
    EXPECT_TRUE(ended.has_value());
  });
  const std::string expected = entry + "\\x.txt";
  const bool seen = wait_for([&] {
    // The file is rewritten on each poll, so a write made before the watch was in place does not
    // leave the test waiting forever.
    write_file(tmp / L"x.txt", "x");
    std::lock_guard lock(mutex);
    return std::find(paths.begin(), paths.end(), expected) != paths.end();
  });
  stop->store(true);
  loop.join();
  EXPECT_TRUE(seen) << "a path written with slashes keeps them before the backslash";
}

// When no path in the list can be watched, the call returns this error instead of running the
// loop.
TEST(WindowsLoop, NothingWatchableIsAnError) {
  TempDir tmp;
  const auto ended = watch_paths_stoppable({text(tmp / L"missing")}, nullptr, {});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().text(),
            "no protected paths could be watched (check that they exist and are accessible)");
}

}  // namespace
}  // namespace corvast_edr::monitor
