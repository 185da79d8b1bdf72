// What the loop keeps watching, and what it records once: renamed and reopened folders, trees
// made while watching, entries as written, and changes it leaves out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "loop_fixture.hpp"

namespace corvast_edr::monitor {
namespace {

// Events under the moved folders are still reported under the configured paths, both for the
// folder entry and for the file entry whose folder moved.
TEST_F(LoopTest, ARenamedFolderKeepsItsWatchUnderTheConfiguredPath) {
  fs::create_directories(dir.path() / "guarded");
  fs::create_directories(dir.path() / "holder");
  append_file(dir / "holder/key");
  start({dir / "guarded", dir / "holder/key"});
  fs::rename(dir.path() / "guarded", dir.path() / "away");
  fs::rename(dir.path() / "holder", dir.path() / "holder-away");
  append_file(dir / "away/while-away");
  append_file(dir / "holder-away/key", "y");
  EXPECT_TRUE(saw(dir / "guarded/while-away", "created"));
  EXPECT_TRUE(saw(dir / "holder/key", "modified"));
  // And put back.
  fs::rename(dir.path() / "away", dir.path() / "guarded");
  fs::rename(dir.path() / "holder-away", dir.path() / "holder");
  append_file(dir / "guarded/back");
  fs::remove(dir.path() / "holder/key");
  EXPECT_TRUE(saw(dir / "guarded/back", "created"));
  EXPECT_TRUE(saw(dir / "holder/key", "deleted"));
}

TEST_F(LoopTest, AFolderThatCouldNotBeListedIsWatchedOnceItsModeAllows) {
  // Root lists every folder, so an ordinary user makes the run, in a child process.
  if (::geteuid() == 0) {
    // As root, the temporary folder is handed to the user the child switches to, so that user can
    // create folders in it.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string top = dir / "top";
    bool ok = ::mkdir(top.c_str(), 0755) == 0 && ::mkdir((top + "/wx").c_str(), 0755) == 0;
    append_file(top + "/wx/inside");
    // Mode 0300 gives the owner write and search but no read, so wx cannot be listed. none, with
    // mode 0, allows nothing.
    ok =
        ok && ::chmod((top + "/wx").c_str(), 0300) == 0 && ::mkdir((top + "/none").c_str(), 0) == 0;
    if (!ok) ::_exit(4);
    start({top});
    // One more made while watching, unreadable from the start.
    ok = ::mkdir((top + "/fresh").c_str(), 0) == 0 && settle(top);
    // Once the three folders can be listed, the loop must watch them without any restart.
    for (const char* name : {"/wx", "/none", "/fresh"}) {
      ok = ok && ::chmod((top + name).c_str(), 0755) == 0;
    }
    if (ok) {
      append_file(top + "/none/later");
      append_file(top + "/fresh/later");
      append_file(top + "/wx/later");
    }
    // inside existed before start but sat in an unlistable folder. It must be recorded as created
    // exactly once, after wx opened up.
    ok = ok && saw(top + "/wx/inside", "created") && saw(top + "/wx/later", "created") &&
         saw(top + "/none/later", "created") && saw(top + "/fresh/later", "created") &&
         settle(top) && count(top + "/wx/inside", "created") == 1;
    bool stopped = stop().has_value();
    ::_exit(ok && stopped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a file went unrecorded; 3: could not drop root";
}

TEST_F(LoopTest, EveryEntryOfATreeMadeWhileWatchingIsCreatedExactlyOnce) {
  // A tree to copy in, as cp -r does: three levels, five folders and ten files in each.
  std::vector<std::string> tree;
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) {
      for (int c = 0; c < 5; ++c) {
        for (std::string rel :
             {"/" + std::to_string(a), "/" + std::to_string(a) + "/" + std::to_string(b),
              "/" + std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c)}) {
          // Every (a, b, c) pass lists the upper folders again, and this check keeps each folder
          // once.
          if (std::find(tree.begin(), tree.end(), rel) != tree.end()) continue;
          tree.push_back(rel);
          fs::create_directories(dir.path().string() + "/source" + rel);
          for (int f = 0; f < 10; ++f) {
            tree.push_back(rel + "/f" + std::to_string(f));
            append_file(dir.path().string() + "/source" + tree.back());
          }
        }
      }
    }
  }
  fs::create_directories(dir.path() / "watched");
  start({dir / "watched"});
  std::vector<std::string> made;
  // The copy runs on a thread of its own so that it races with the trees made below.
  std::thread copier([&] {
    fs::copy(dir.path() / "source", dir.path() / "watched/copy", fs::copy_options::recursive);
  });
  // Meanwhile trees made as fast as the system allows, as by mkdir -p a/b/c and files in each.
  for (int i = 0; i < 30; ++i) {
    std::string top = "watched/t" + std::to_string(i);
    fs::create_directories(dir.path() / top / "b/c");
    for (const char* level : {"", "/b", "/b/c"}) {
      made.push_back(dir / (top + level));
      for (int f = 0; f < 5; ++f) {
        made.push_back(dir / (top + level + "/f" + std::to_string(f)));
        append_file(made.back());
      }
    }
  }
  copier.join();
  // Together with the copy root and its 1705 entries, 2246 paths must each be created exactly
  // once.
  made.push_back(dir / "watched/copy");
  for (const auto& rel : tree) made.push_back(dir.path().string() + "/watched/copy" + rel);
  ASSERT_TRUE(settle(dir / "watched"));
  std::size_t wrong = 0;
  for (const auto& path : made) {
    auto seen = count(path, "created");
    // Only the first five failures are reported, so the output stays short.
    if (seen != 1 && ++wrong <= 5) ADD_FAILURE() << path << " created " << seen << " times";
  }
  EXPECT_EQ(wrong, 0U) << "of " << made.size() << " entries";
}

TEST_F(LoopTest, ARelativeEntryIsTheWorkingFolderJoinedWithItsTextUnchanged) {
  fs::create_directories(dir.path() / "data");
  fs::create_directories(dir.path() / "target/inner");
  fs::create_directories(dir.path() / "target/q");
  fs::create_directories(dir.path() / "q");
  fs::create_directory_symlink(dir.path() / "target/inner", dir.path() / "link");
  auto previous = fs::current_path();
  fs::current_path(dir.path());
  start({"./data/", "link/../q"});
  fs::current_path(previous);
  append_file(dir / "data/f");
  append_file(dir / "target/q/g");  // link/.. is target
  append_file(dir / "q/h");
  // The entry text is kept as written, so "./" stays in the reported path and plain "data/f" gets
  // no record.
  EXPECT_TRUE(saw(dir / "./data/f", "created"));
  // link/.. resolves through the link to target, so g in target/q is reported under the entry's
  // own text.
  EXPECT_TRUE(saw(dir / "link/../q/g", "created"));
  ASSERT_TRUE(settle(dir / "link/../q"));
  // dir/q is not what link/../q names, so h there must not be recorded.
  EXPECT_EQ(count(dir / "link/../q/h"), 0U);
  EXPECT_EQ(count(dir / "data/f"), 0U);
}

TEST_F(LoopTest, AnEntryHoldingANulIsAPathThatDoesNotExist) {
  // The entry is the folder path followed by a NUL and then more text, 11 characters in all.
  std::string entry = dir.path().string() + std::string("\0/elsewhere", 11);
  // If the entry were watched, the run would end with success at once rather than hang.
  flag_->store(true);  // a run that watched something would end at once
  auto result = watch_paths_stoppable({entry}, flag_, [](EventData) { ADD_FAILURE(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kNothingWatched);
  auto all = records_->snapshot();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].level, diagnostics::Level::Warn);
  EXPECT_EQ(all[0].message, "protected path does not exist, skipping");
}

TEST_F(LoopTest, APermissionOrOwnerChangeUndoneBeforeItIsHandledIsStillRecorded) {
  std::string file = dir / "f";
  append_file(file);
  auto gate = std::make_shared<Gate>();
  start({dir.path().string()}, testing::holding_first_read(gate));
  // Made and undone while the watcher is held: when it looks, the file is as it was.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_TRUE(gate->wait_entered());
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  }
  gate->open();
  EXPECT_TRUE(saw(file, "modified"));
}

TEST_F(LoopTest, BothTimesSetWithTheModificationTimeUnchangedIsRecordedAsModified) {
  // The system reports a change of the last-access time alone as an access, which is not
  // watched; setting both times at once is an attribute change, recorded.
  std::string file = dir / "f";
  append_file(file);
  start({dir.path().string()});
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The access time is set 100s back and the modification time is left as it was.
  timespec times[2] = {{info.st_atim.tv_sec - 100, 0}, info.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(saw(file, "modified"));
  // A plain read is an access, which is not watched, so the count must stay at one.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);
  ASSERT_TRUE(settle(dir.path().string()));
  EXPECT_EQ(count(file), 1U) << "a read is no change";
}

TEST_F(LoopTest, AFolderTreeMovedInPastTheWatchLimitIsAWatcherError) {
  // The limit is lowered in a user namespace of a child process of its own, not for the machine.
  fs::create_directories(dir.path() / "root");
  // 40 subtrees, each with a deeper folder, plus the tree folder itself make 81 folders, well past
  // a limit of 8.
  for (int i = 0; i < 40; ++i) {
    fs::create_directories(dir.path() / ("stage/tree/" + std::to_string(i) + "/deeper"));
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    auto write_text = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    // The child gets its own user namespace with its own ids mapped to 0, then lowers the watch
    // limit there. Exit code 77 means this was not possible.
    if (::unshare(CLONE_NEWUSER) != 0 || !write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + uid + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + gid + " 1") ||
        !write_text("/proc/sys/user/max_inotify_watches", "8")) {
      ::_exit(77);
    }
    start({dir / "root"});
    fs::rename(dir.path() / "stage/tree", dir.path() / "root/tree");
    // Exactly one watcher error warning must name the limit, and the loop must still stop with
    // success.
    bool said = corvast_edr::monitor::testing::wait_for([&] {
      return records_->count_if([](const diagnostics::Record& record) {
        return record.message == "watcher error" && record.level == diagnostics::Level::Warn &&
               !record.fields.empty() &&
               record.fields[0].second.find("inotify watch limit reached") != std::string::npos;
      }) == 1;
    });
    bool stopped = stop().has_value();
    ::_exit(said && stopped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no user namespace of our own to lower the watch limit in (as an ordinary "
                    "user: sysctl kernel.unprivileged_userns_clone=1)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no watcher error record said that the limit was reached";
}

}  // namespace
}  // namespace corvast_edr::monitor
