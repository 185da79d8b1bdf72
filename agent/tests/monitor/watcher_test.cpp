// The inotify watcher on real folders.

#include "monitor/watcher.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "monitor/channel.hpp"
#include "test_support.hpp"

namespace corvast_edr::monitor {
namespace {

using corvast_edr::monitor::testing::append_file;
using corvast_edr::monitor::testing::Collector;
using corvast_edr::monitor::testing::Gate;
using corvast_edr::monitor::testing::TempDir;
namespace fs = std::filesystem;

struct Seen {
  EventKind kind;
  ModifyKind modify;
  RenameMode rename;
  std::string path;

  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << static_cast<int>(seen.kind) << "/" << static_cast<int>(seen.modify) << "/"
             << static_cast<int>(seen.rename) << " " << seen.path;
}

// The watcher's thread hands raw events to a channel; the test's thread, which also makes the
// watch requests, takes them and translates them, as the monitor loop does.
class WatcherTest : public ::testing::Test {
 protected:
  struct Sink : Collector<Seen> {
    Collector<std::string> errors;
  };

  Watcher& make(WatcherSettings settings = {}) {
    auto [tx, rx] = make_channel<WatcherItem>();
    receiver_.emplace(std::move(rx));
    auto created = Watcher::create(
        [tx = std::move(tx), alive = seen_](WatcherItem item) { tx.send(std::move(item)); },
        std::move(settings));
    EXPECT_TRUE(created.has_value());
    watcher_.emplace(std::move(*created));
    return *watcher_;
  }

  // Takes what has come so far, waiting at most `wait` for the first item.
  void pump(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    if (!receiver_ || !watcher_ || !seen_) return;
    Deliver keep = [sink = seen_.get()](WatcherItem item) {
      if (auto* n = std::get_if<Notification>(&item)) {
        for (const auto& path : n->paths) sink->push({n->kind, n->modify, n->rename, path});
      } else if (auto* error = std::get_if<WatcherError>(&item)) {
        sink->errors.push(error->text);
      }
    };
    for (auto item = receiver_->recv_for(wait); item; item = receiver_->recv_for(wait.zero())) {
      if (auto* raw = std::get_if<RawEvents>(&*item)) {
        watcher_->translate(*raw, keep);
      } else {
        keep(std::move(*item));
      }
    }
  }

  bool saw(const std::string& path, EventKind kind,
           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto matches = [&] {
      auto all = seen_->snapshot();
      return std::any_of(all.begin(), all.end(),
                         [&](const Seen& s) { return s.path == path && s.kind == kind; });
    };
    return corvast_edr::monitor::testing::wait_for(
        [&] {
          pump(std::chrono::milliseconds(5));
          return matches();
        },
        deadline);
  }
  bool eventually(const std::function<bool()>& condition) {
    return corvast_edr::monitor::testing::wait_for([&] {
      pump(std::chrono::milliseconds(5));
      return condition();
    });
  }
  std::size_t count(const std::string& path) {
    pump();
    auto all = seen_->snapshot();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Seen& s) { return s.path == path; }));
  }
  // Makes fresh files in the watched `folder` until one is seen: what the system reported
  // before it has then been translated.
  bool settle(const std::string& folder) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      std::string marker = folder + "/marker-" + std::to_string(++markers_);
      append_file(marker, "");
      if (saw(marker, EventKind::Create, std::chrono::milliseconds(250))) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  TempDir dir;
  std::shared_ptr<Sink> seen_ = std::make_shared<Sink>();
  std::optional<Receiver<WatcherItem>> receiver_;
  std::optional<Watcher> watcher_;
  int markers_ = 0;
};

TEST_F(WatcherTest, KindsOfChangesInAWatchedFolder) {
  Watcher& watcher = make();
  ASSERT_TRUE(watcher.watch(dir.path(), true));
  std::string f = dir / "f.txt";
  append_file(f);                          // create, modify
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);  // attributes
  fs::rename(f, dir / "g.txt");            // rename pair
  fs::remove(dir / "g.txt");               // remove
  ASSERT_TRUE(saw(dir / "g.txt", EventKind::Remove));
  std::vector<Seen> expected = {
      {EventKind::Create, ModifyKind::Any, RenameMode::Any, f},
      {EventKind::Modify, ModifyKind::Data, RenameMode::Any, f},
      {EventKind::Modify, ModifyKind::Metadata, RenameMode::Any, f},
      {EventKind::Modify, ModifyKind::Name, RenameMode::From, f},
      {EventKind::Modify, ModifyKind::Name, RenameMode::To, dir / "g.txt"},
      {EventKind::Remove, ModifyKind::Any, RenameMode::Any, dir / "g.txt"},
  };
  EXPECT_EQ(seen_->snapshot(), expected);
}

TEST_F(WatcherTest, PathsJoinTheFolderTextWithOneSlash) {
  Watcher& watcher = make();
  fs::create_directories(dir.path() / "sub");
  ASSERT_TRUE(watcher.watch(dir.path().string() + "/", true));
  ASSERT_TRUE(watcher.watch(dir.path().string() + "//sub", true));
  append_file(dir / "sub/f");
  ASSERT_TRUE(saw(dir.path().string() + "/sub/f", EventKind::Create));
  ASSERT_TRUE(saw(dir.path().string() + "//sub/f", EventKind::Create));
}

TEST_F(WatcherTest, ARelativePathIsTheCurrentFolderJoinedWithItsTextUnchanged) {
  Watcher& watcher = make();
  fs::create_directories(dir.path() / "rel");
  auto previous = fs::current_path();
  fs::current_path(dir.path());
  auto watched = watcher.watch("rel", true);
  auto watched_dot = watcher.watch("./rel/", true);
  fs::current_path(previous);
  ASSERT_TRUE(watched);
  ASSERT_TRUE(watched_dot);
  append_file(dir / "rel/f");
  ASSERT_TRUE(saw(dir / "rel/f", EventKind::Create));
  ASSERT_TRUE(saw(dir / "./rel/f", EventKind::Create));
  EXPECT_TRUE(eventually([&] { return count(dir / "rel/f") == 2 && count(dir / "./rel/f") == 2; }))
      << "each watch reports the create and the write under its own text";
}

TEST_F(WatcherTest, AFolderWatchedWithoutItsSubTreeSeesItsOwnEntriesOnly) {
  fs::create_directories(dir.path() / "sub");
  Watcher& watcher = make();
  ASSERT_TRUE(watcher.watch(dir.path(), false));
  append_file(dir / "sub/deep");
  fs::create_directories(dir.path() / "new/inner");
  append_file(dir / "top");
  ASSERT_TRUE(saw(dir / "top", EventKind::Modify));
  EXPECT_EQ(count(dir / "sub/deep"), 0U);
  EXPECT_EQ(count(dir / "new/inner"), 0U);
  EXPECT_EQ(count(dir / "new"), 1U);
}

TEST_F(WatcherTest, AMissingPathIsRefused) {
  Watcher& watcher = make();
  for (const std::string& path :
       {(dir / "absent").string(), dir.path().string() + std::string("\0", 1)}) {
    auto watched = watcher.watch(path, true);
    ASSERT_FALSE(watched) << path;
    EXPECT_EQ(watched.error().text(), "No such file or directory (os error 2)");
  }
}

TEST_F(WatcherTest, AFileIsWatchedThroughItsParentAndOnlyItsOwnNamePasses) {
  std::string file = dir / "secret";
  append_file(file);
  for (const char* other : {"secret2", "Secret", "secre"}) append_file(dir / other);
  fs::create_directories(dir.path() / "secret.d");
  Watcher& watcher = make();
  ASSERT_TRUE(watcher.watch(file, false));
  for (const char* other : {"secret2", "Secret", "secre", "secret.d/secret"})
    append_file(dir / other, "y");
  append_file(file, "y");
  ASSERT_TRUE(saw(file, EventKind::Modify));
  fs::remove(file);
  ASSERT_TRUE(saw(file, EventKind::Remove));
  append_file(file);  // the parent stays watched
  ASSERT_TRUE(saw(file, EventKind::Create));
  for (const auto& s : seen_->snapshot()) EXPECT_EQ(s.path, file);
}

TEST_F(WatcherTest, EveryRequestIsAWatchOfItsOwn) {
  fs::create_directories(dir.path() / "inner");
  Watcher& watcher = make();
  ASSERT_TRUE(watcher.watch(dir.path(), true));
  ASSERT_TRUE(watcher.watch(dir.path(), true));
  ASSERT_TRUE(watcher.watch(dir.path() / "inner", true));
  append_file(dir / "inner/f");
  std::string by_root = dir / "inner/f";
  EXPECT_TRUE(eventually([&] { return count(by_root) == 6; }))
      << "create and write, each reported by all three watches";
}

TEST_F(WatcherTest, NothingInANewSubFolderGoesUnreported) {
  Watcher& watcher = make();
  ASSERT_TRUE(watcher.watch(dir.path(), true));
  // mkdir -p a/b/c && touch a/b/c/f, as fast as the system allows.
  fs::create_directories(dir.path() / "a/b/c");
  append_file(dir / "a/b/c/f");
  for (const char* rel : {"a", "a/b", "a/b/c", "a/b/c/f"}) {
    EXPECT_TRUE(saw(dir / rel, EventKind::Create)) << rel;
  }
  // The new folders are watched from now on.
  append_file(dir / "a/b/c/later");
  EXPECT_TRUE(saw(dir / "a/b/c/later", EventKind::Create));
}

TEST_F(WatcherTest, AFolderMovedWithinTheTreeIsWatchedUnderItsNewName) {
  fs::create_directories(dir.path() / "old/deep");
  Watcher& watcher = make();
  ASSERT_TRUE(watcher.watch(dir.path(), true));
  fs::rename(dir.path() / "old", dir.path() / "new");
  ASSERT_TRUE(saw(dir / "new", EventKind::Modify));
  append_file(dir / "new/deep/f");
  ASSERT_TRUE(saw(dir / "new/deep/f", EventKind::Create));
  EXPECT_EQ(count(dir / "old/deep/f"), 0U);

  // And a folder moved in from outside is watched too.
  TempDir outside;
  fs::create_directories(outside.path() / "moved/inner");
  fs::rename(outside.path() / "moved", dir.path() / "moved");
  ASSERT_TRUE(saw(dir / "moved", EventKind::Modify));
  append_file(dir / "moved/inner/f");
  ASSERT_TRUE(saw(dir / "moved/inner/f", EventKind::Create));

  // A folder moved out of the tree is no longer watched.
  fs::rename(dir.path() / "new", outside.path() / "out");
  ASSERT_TRUE(saw(dir / "new", EventKind::Modify));
  append_file(outside / "out/deep/g");
  append_file(dir / "marker");
  ASSERT_TRUE(saw(dir / "marker", EventKind::Create));
  EXPECT_EQ(count(dir / "new/deep/g"), 0U);
  EXPECT_EQ(count(outside / "out/deep/g"), 0U);
}

TEST_F(WatcherTest, AFolderMovedFromOneWatchedTreeIntoAnotherIsWatchedByTheSecond) {
  fs::create_directories(dir.path() / "one/sub/deep");
  fs::create_directories(dir.path() / "two");
  Watcher& watcher = make();
  ASSERT_TRUE(watcher.watch(dir.path() / "one", true));
  ASSERT_TRUE(watcher.watch(dir.path() / "two", true));
  // Both halves of the move carry the same cookie, each in a watch of its own.
  fs::rename(dir.path() / "one/sub", dir.path() / "two/sub");
  append_file(dir / "two/sub/deep/f");
  ASSERT_TRUE(settle(dir / "two"));
  EXPECT_EQ(count(dir / "two/sub/deep/f"), 2U) << "create and write, under the second tree";
  EXPECT_EQ(count(dir / "one/sub/deep/f"), 0U);
}

TEST_F(WatcherTest, AWriteAfterTheScanOfANewFolderIsNotTakenForTheScansRecord) {
  Watcher& watcher = make();
  ASSERT_TRUE(watcher.watch(dir.path(), true));
  // Both made before anything is translated: the file is found by the scan of the new folder.
  fs::create_directories(dir.path() / "new");
  append_file(dir / "new/f", "");
  ASSERT_TRUE(saw(dir / "new/f", EventKind::Create));
  append_file(dir / "new/f", "x");
  ASSERT_TRUE(settle(dir.path().string()));
  std::vector<EventKind> kinds;
  for (const auto& s : seen_->snapshot()) {
    if (s.path == dir / "new/f") kinds.push_back(s.kind);
  }
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::Create, EventKind::Modify}));
}

bool on_reader_thread() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return std::string_view(name) == "inotify-reader";
}

TEST_F(WatcherTest, WhatTheReaderHandedOnGoesAheadOfWhatTheLoopReadsItself) {
  // The loop wakes to a change and is held there; the reader's thread then reads that change
  // and a later one and hands them on. When the loop goes on it finds them queued, and one more
  // change comes just before it would read for itself: the queued ones still go first.
  struct Hold {
    std::atomic<bool> armed = false;
    std::atomic<bool> reader_in = false;
    std::atomic<bool> released = false;
    std::atomic<bool> late_made = false;
    Gate gate;
    std::string late;
  };
  // A folder of its own: the watcher watches the one above a root too, and that one is shared
  // with every other test's folders.
  const auto quiet = dir.path() / "quiet";
  fs::create_directories(quiet);
  auto hold = std::make_shared<Hold>();
  hold->late = quiet / "late";
  WatcherSettings settings;
  settings.before_read = [hold] {
    if (on_reader_thread()) {
      if (hold->gate.wait_entered(std::chrono::milliseconds(0)) && !hold->released)
        hold->reader_in = true;
    } else if (hold->released && !hold->late_made.exchange(true)) {
      append_file(hold->late, "");
    }
  };
  settings.loop_woken = [hold] {
    if (hold->armed.exchange(false)) hold->gate.wait();
  };
  Watcher& watcher = make(std::move(settings));
  ASSERT_TRUE(watcher.watch(quiet, true));

  Collector<std::string> taken;
  std::atomic<bool> done = false;
  std::thread loop([&] {
    Deliver keep = [&](WatcherItem item) {
      if (auto* n = std::get_if<Notification>(&item)) {
        for (const auto& path : n->paths) taken.push(path);
      }
    };
    while (!done) {
      auto item = watcher.wait(*receiver_, std::chrono::milliseconds(50));
      if (!item) continue;
      if (auto* raw = std::get_if<RawEvents>(&*item)) {
        watcher.translate(*raw, keep);
      } else {
        keep(std::move(*item));
      }
    }
  });
  struct Ending {
    std::atomic<bool>& done;
    std::thread& loop;
    Gate& gate;
    ~Ending() {
      done = true;
      gate.open();
      loop.join();
    }
  } ending{done, loop, hold->gate};
  auto took = [&](const std::string& path) {
    return taken.any_of([&](const std::string& p) { return p == path; });
  };

  // A change that comes before the loop waits goes by without the hold; the next one then.
  std::vector<std::string> expected;
  hold->armed = true;
  bool held = false;
  for (int round = 0; !held && round < 20; ++round) {
    expected.push_back(quiet / ("first-" + std::to_string(round)));
    append_file(expected.back(), "");
    EXPECT_TRUE(corvast_edr::monitor::testing::wait_for([&] {
      return hold->gate.wait_entered(std::chrono::milliseconds(0)) || took(expected.back());
    }));
    held = hold->gate.wait_entered(std::chrono::milliseconds(0));
  }
  ASSERT_TRUE(held);
  expected.push_back(quiet / "second");
  append_file(expected.back(), "");
  EXPECT_TRUE(corvast_edr::monitor::testing::wait_for([&] { return hold->reader_in.load(); }));
  hold->released = true;
  hold->gate.open();
  EXPECT_TRUE(corvast_edr::monitor::testing::wait_for([&] { return took(expected.back()); }));
  // The late change may have been taken by now too, after the others.
  auto got = taken.snapshot();
  if (!got.empty() && got.back() == hold->late) got.pop_back();
  EXPECT_EQ(got, expected);
}

TEST_F(WatcherTest, WithoutExclusiveWakeUpsWhatTheReaderHandsOnWakesAWaitingLoop) {
  // The loop is held just before it waits, with nothing taken, while the reader's thread reads
  // a change and hands it on. The loop then finds nothing to read and has to be woken for what
  // was handed on. A bound far above that way's time and far below the wait's one second tells
  // a lost wake-up apart.
  constexpr auto kBound = std::chrono::milliseconds(400);
  struct Hold {
    std::atomic<bool> armed = true;
    std::atomic<int> handed = 0;
    Gate gate;
  };
  auto hold = std::make_shared<Hold>();
  WatcherSettings settings;
  settings.exclusive_wake_ups = false;
  settings.loop_waits = [hold] {
    if (hold->armed.exchange(false)) hold->gate.wait();
  };
  auto [tx, rx] = make_channel<WatcherItem>();
  auto created = Watcher::create(
      [tx = std::move(tx), hold](WatcherItem item) {
        tx.send(std::move(item));
        ++hold->handed;
      },
      std::move(settings));
  ASSERT_TRUE(created);
  Watcher& watcher = *created;
  // A folder of its own, so that no other test's change wakes the loop first.
  const auto quiet = dir.path() / "quiet";
  fs::create_directories(quiet);
  ASSERT_TRUE(watcher.watch(quiet, true));

  bool got = false;
  std::chrono::steady_clock::time_point returned;
  std::thread loop([&] {
    auto item = watcher.wait(rx, std::chrono::seconds(1));
    returned = std::chrono::steady_clock::now();
    got = item && std::holds_alternative<RawEvents>(*item);
  });
  struct Ending {
    std::thread& loop;
    Gate& gate;
    ~Ending() {
      gate.open();
      loop.join();
    }
  };
  std::chrono::steady_clock::time_point released;
  {
    Ending ending{loop, hold->gate};
    ASSERT_TRUE(hold->gate.wait_entered());
    append_file(quiet / "f", "");
    ASSERT_TRUE(corvast_edr::monitor::testing::wait_for([&] { return hold->handed > 0; }));
    released = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(got);
  EXPECT_LT(returned - released, kBound);
}

TEST_F(WatcherTest, ADeletedWatchedFolderEndsItsWatchQuietlyAndOneMadeAgainIsWatchedAnew) {
  fs::create_directories(dir.path() / "gone/sub");
  append_file(dir / "gone/file");
  fs::create_directories(dir.path() / "stays");
  Watcher& watcher = make();
  ASSERT_TRUE(watcher.watch(dir.path() / "gone", true));
  ASSERT_TRUE(watcher.watch(dir.path() / "stays", true));
  fs::remove_all(dir.path() / "gone");
  ASSERT_TRUE(saw(dir / "gone/file", EventKind::Remove));
  append_file(dir / "stays/f");
  ASSERT_TRUE(saw(dir / "stays/f", EventKind::Create));
  EXPECT_EQ(count(dir / "gone"), 0U);
  EXPECT_TRUE(seen_->errors.snapshot().empty());
  // The folder made again at the same place is what is watched from then on.
  fs::create_directories(dir.path() / "gone");
  append_file(dir / "gone/again");
  EXPECT_TRUE(saw(dir / "gone/again", EventKind::Create));
  EXPECT_EQ(count(dir / "gone"), 0U);
}

TEST_F(WatcherTest, AnOverflowIsReportedOncePerWatchedRootAndNewFoldersAreStillWatched) {
  long queue = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  if (queue <= 0 || queue > 200000) GTEST_SKIP() << "inotify queue length " << queue;

  fs::create_directories(dir.path() / "burst");
  std::string file = dir / "watched-file";
  append_file(file);
  auto gate = std::make_shared<Gate>();
  Watcher& watcher = make(testing::holding_first_read(gate));
  ASSERT_TRUE(watcher.watch(dir.path(), true));
  ASSERT_TRUE(watcher.watch(file, false));
  append_file(dir / "burst/first");
  ASSERT_TRUE(gate->wait_entered());
  // The watcher's thread is held; more changes than the system queues.
  for (long i = 0; i < queue + 500; ++i) append_file(dir / ("burst/" + std::to_string(i)), "");
  fs::create_directories(dir.path() / "unseen/deeper");
  gate->open();

  // Once changes made after the recovery come through, the overflow's records are in.
  ASSERT_TRUE(settle(dir.path().string()));
  EXPECT_EQ(count(dir.path().string()), 1U);
  EXPECT_EQ(count(file), 1U);
  auto all = seen_->snapshot();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const Seen& s) { return s.kind == EventKind::Other; }),
            2);
  // The folder made while changes were being dropped is watched after all.
  append_file(dir / "unseen/deeper/f");
  EXPECT_TRUE(saw(dir / "unseen/deeper/f", EventKind::Create));
}

TEST_F(WatcherTest, StoppingEndsTheThreadAndReleasesTheHandler) {
  std::weak_ptr<Sink> alive = seen_;
  {
    Watcher& watcher = make();
    seen_.reset();
    ASSERT_TRUE(watcher.watch(dir.path(), true));
    watcher.stop();
    EXPECT_TRUE(eventually([&] { return alive.expired(); }));
    auto late = watcher.watch(dir.path(), true);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "the watcher has stopped");
  }
}

}  // namespace
}  // namespace corvast_edr::monitor
