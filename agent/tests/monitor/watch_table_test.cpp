// The watch table fed with made-up inotify records, over real folders and a real inotify
// descriptor that nobody reads.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "monitor/watch_table_inotify.hpp"
#include "test_support.hpp"

namespace corvast_edr::monitor {
namespace {

using corvast_edr::monitor::testing::append_file;
using corvast_edr::monitor::testing::TempDir;
namespace fs = std::filesystem;

// One reported path with its kind. The defaulted == lets EXPECT_EQ compare whole lists.
struct Seen {
  EventKind kind;
  std::string path;
  bool operator==(const Seen&) const = default;
};

// Prints the kind as its number so gtest can show a mismatch.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << static_cast<int>(seen.kind) << " " << seen.path;
}

// feed() hands made-up records straight to on_event. Every path of each Notification delivered is
// collected in seen_; other items are ignored.
class WatchTableTest : public ::testing::Test {
 protected:
  void TearDown() override { ::close(fd_); }

  // The descriptor inotify gave the folder: asking again with IN_MASK_ADD returns it unchanged.
  int wd_of(const std::string& folder) const {
    return ::inotify_add_watch(fd_, folder.c_str(), IN_MASK_ADD | IN_ATTRIB);
  }

  // The cookie matters only for move pairs; the name is the entry inside the watched folder, empty
  // for records about the folder itself.
  void feed(int wd, std::uint32_t mask, std::string_view name = {}, std::uint32_t cookie = 0) {
    table_.on_event(RawEvent{wd, mask, cookie, name}, [this](WatcherItem item) {
      if (auto* n = std::get_if<Notification>(&item)) {
        for (const auto& path : n->paths) seen_.push_back({n->kind, path});
      }
    });
  }

  // Returns what was collected and empties the list, so each check sees only what came since the
  // last take.
  std::vector<Seen> take() { return std::exchange(seen_, {}); }

  TempDir dir;
  // fd_ is declared before table_, so it is initialized first and the table is built over a live
  // descriptor.
  int fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  WatchTable table_{fd_};
  std::vector<Seen> seen_;
};

// An overflow record carries wd -1. One Other comes for each added root, in the order of the add
// calls, including the file watched without its subtree; nothing comes for "one/deep".
TEST_F(WatchTableTest, AnOverflowGivesOneChangedPerWatchedRootInRequestOrder) {
  fs::create_directories(dir.path() / "one/deep");
  fs::create_directories(dir.path() / "two");
  append_file(dir / "two/file");
  ASSERT_TRUE(table_.add(dir / "one", true));
  ASSERT_TRUE(table_.add(dir / "two/file", false));
  ASSERT_TRUE(table_.add(dir / "two", false));
  feed(-1, IN_Q_OVERFLOW);
  std::vector<Seen> expected = {{EventKind::Other, dir / "one"},
                                {EventKind::Other, dir / "two/file"},
                                {EventKind::Other, dir / "two"}};
  EXPECT_EQ(take(), expected);
}

// "unseen" is made after the add, so no record announced it. After the overflow only the root is
// reported, yet a create under "deeper" must come with its full path, which shows the table
// watched the new folders.
TEST_F(WatchTableTest, AnOverflowWatchesFoldersThatCameUnseenAndReportsNothingInThem) {
  fs::create_directories(dir.path() / "root");
  ASSERT_TRUE(table_.add(dir / "root", true));
  fs::create_directories(dir.path() / "root/unseen/deeper");
  append_file(dir / "root/unseen/deeper/f");
  feed(-1, IN_Q_OVERFLOW);
  EXPECT_EQ(take(), (std::vector<Seen>{{EventKind::Other, dir / "root"}}));
  int deeper = wd_of(dir / "root/unseen/deeper");
  feed(deeper, IN_CREATE, "g");
  EXPECT_EQ(take(), (std::vector<Seen>{{EventKind::Create, dir / "root/unseen/deeper/g"}}));
}

// The moved root gives one Modify for its own path and keeps reporting afterwards. The deleted
// root's delete-self and ignored records give nothing, and a later record on its wd is dropped.
TEST_F(WatchTableTest, ARenamedRootIsOneRenamedRecordAndKeepsItsWatchAndADeletedOneEndsIt) {
  fs::create_directories(dir.path() / "kept");
  fs::create_directories(dir.path() / "gone");
  ASSERT_TRUE(table_.add(dir / "kept", true));
  ASSERT_TRUE(table_.add(dir / "gone", true));
  int kept = wd_of(dir / "kept");
  int gone = wd_of(dir / "gone");
  feed(kept, IN_MOVE_SELF);
  feed(gone, IN_DELETE_SELF);
  feed(gone, IN_IGNORED);
  feed(kept, IN_CREATE, "f");
  feed(gone, IN_CREATE, "f");
  EXPECT_EQ(take(), (std::vector<Seen>{{EventKind::Modify, dir / "kept"},
                                       {EventKind::Create, dir / "kept/f"}}));
}

// Both halves share cookie 7, so the table pairs them. Each half is a Modify for its own name, and
// the watch on "deep" then reports under "new".
TEST_F(WatchTableTest, AFolderMovedWithinTheTreeKeepsItsWatchesUnderTheNewName) {
  fs::create_directories(dir.path() / "old/deep");
  ASSERT_TRUE(table_.add(dir.path(), true));
  int root = wd_of(dir.path().string());
  int deep = wd_of(dir / "old/deep");
  feed(root, IN_MOVED_FROM | IN_ISDIR, "old", 7);
  feed(root, IN_MOVED_TO | IN_ISDIR, "new", 7);
  feed(deep, IN_MODIFY, "f");
  std::vector<Seen> expected = {{EventKind::Modify, dir / "old"},
                                {EventKind::Modify, dir / "new"},
                                {EventKind::Modify, dir / "new/deep/f"}};
  EXPECT_EQ(take(), expected);
}

// The new-folder record makes the table scan "new". The scan's order is not fixed, so the first
// results are sorted before comparing.
TEST_F(WatchTableTest, WhatTheScanOfANewFolderReportedIsNotReportedAgain) {
  ASSERT_TRUE(table_.add(dir.path(), true));
  fs::create_directories(dir.path() / "new/sub");
  append_file(dir / "new/f");
  feed(wd_of(dir.path().string()), IN_CREATE | IN_ISDIR, "new");
  auto first = take();
  std::sort(first.begin(), first.end(),
            [](const Seen& a, const Seen& b) { return a.path < b.path; });
  std::vector<Seen> expected = {{EventKind::Create, dir / "new"},
                                {EventKind::Create, dir / "new/f"},
                                {EventKind::Create, dir / "new/sub"}};
  EXPECT_EQ(first, expected);
  // The records of the same creations, queued while the scan ran, add nothing; what follows
  // does.
  int made = wd_of(dir / "new");
  feed(made, IN_CREATE | IN_ISDIR, "sub");
  feed(made, IN_CREATE, "f");
  feed(made, IN_MODIFY, "f");
  feed(made, IN_DELETE, "f");
  feed(made, IN_CREATE, "f");
  expected = {{EventKind::Modify, dir / "new/f"},
              {EventKind::Remove, dir / "new/f"},
              {EventKind::Create, dir / "new/f"}};
  EXPECT_EQ(take(), expected);
}

}  // namespace
}  // namespace corvast_edr::monitor
