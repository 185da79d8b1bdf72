// What the loop watches at each configured place over time: roots moved away, moved back,
// deleted and made again; a file entry through every name of its file and across a save; a
// link swapped in while a folder is being walked; and the appends of its own event log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvast_edr/corvast_edr.hpp"
#include "loop_fixture.hpp"

namespace corvast_edr::monitor {
namespace {

using corvast_edr::monitor::testing::holding_first_read;
using corvast_edr::monitor::testing::wait_for;

TEST_F(LoopTest, ARootMovedAwayAndReplacedIsWatchedAnewAndTheMovedFolderNoLongerSpeaksForIt) {
  const std::string ssh = dir / "ssh";
  const std::string etc = dir / "etc";
  fs::create_directories(ssh);
  fs::create_directories(etc);
  append_file(ssh + "/known_hosts");
  append_file(etc + "/hosts");
  start({ssh, etc + "/hosts"});

  fs::rename(ssh, ssh + ".old");
  fs::create_directories(ssh);
  append_file(ssh + "/authorized_keys", "evil");
  fs::rename(etc, etc + ".old");
  fs::create_directories(etc);
  append_file(etc + "/hosts", "evil");
  EXPECT_TRUE(saw(ssh, "renamed"));
  EXPECT_TRUE(saw(etc + "/hosts", "renamed"));
  EXPECT_TRUE(saw(ssh + "/authorized_keys", "created"));
  EXPECT_TRUE(saw(etc + "/hosts", "created"));
  ASSERT_TRUE(settle(ssh));
  const auto hosts_before = count(etc + "/hosts");

  // What is done in the folders moved away is theirs, not the configured places'.
  append_file(ssh + ".old/known_hosts", "y");
  append_file(ssh + ".old/authorized_keys", "y");
  append_file(etc + ".old/hosts", "y");
  ASSERT_TRUE(settle(ssh));
  EXPECT_EQ(count(ssh + "/known_hosts"), 0U);
  EXPECT_EQ(count(ssh + "/authorized_keys", "modified"), count(ssh + "/authorized_keys") - 1);
  EXPECT_EQ(count(etc + "/hosts"), hosts_before);
  EXPECT_EQ(count(ssh, "renamed"), 1U);
  // And the new ones are what is watched.
  append_file(etc + "/hosts", "z");
  EXPECT_TRUE(wait_for([&] { return count(etc + "/hosts") > hosts_before; }));
}

TEST_F(LoopTest, ARootMovedAwayAndBackGivesItsRenamedRecordsAndNothingElse) {
  const std::string ssh = dir / "ssh";
  fs::create_directories(ssh + "/sub");
  append_file(ssh + "/key");
  start({ssh});
  fs::rename(ssh, dir / "away");
  fs::rename(dir / "away", ssh);
  append_file(ssh + "/sub/later");
  ASSERT_TRUE(saw(ssh + "/sub/later", "created"));
  ASSERT_TRUE(settle(ssh));
  EXPECT_EQ(count(ssh, "renamed"), 2U);
  EXPECT_EQ(count(ssh + "/key"), 0U);
  EXPECT_EQ(count(ssh + "/sub"), 0U);
}

TEST_F(LoopTest, ARootDeletedAndMadeAgainIsWatchedFromThenOnWithWhatItHoldsCreated) {
  const std::string ssh = dir / "ssh";
  const std::string etc = dir / "etc";
  fs::create_directories(ssh);
  fs::create_directories(etc);
  append_file(ssh + "/authorized_keys");
  append_file(etc + "/hosts");
  start({ssh, etc + "/hosts"});
  fs::remove_all(ssh);
  fs::remove_all(etc);
  ASSERT_TRUE(saw(ssh + "/authorized_keys", "deleted"));
  ASSERT_TRUE(saw(etc + "/hosts", "deleted"));
  fs::create_directories(ssh + "/deep");
  append_file(ssh + "/deep/authorized_keys", "evil");
  fs::create_directories(etc);
  append_file(etc + "/hosts", "evil");
  EXPECT_TRUE(saw(ssh + "/deep/authorized_keys", "created"));
  EXPECT_TRUE(saw(etc + "/hosts", "created"));
  ASSERT_TRUE(settle(ssh + "/deep"));
  EXPECT_EQ(count(ssh + "/deep/authorized_keys", "created"), 1U);
}

TEST_F(LoopTest, AFileEntryIsRecordedOnceThroughEveryNameOfItsFileAndFollowedAcrossASave) {
  const std::string hosts = dir / "etc/hosts";
  fs::create_directories(dir.path() / "etc");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directories(dir.path() / "marks");
  append_file(hosts);
  start({hosts, dir / "marks"});

  // A second name made for the file is a change of its link count; writes through it count.
  ASSERT_EQ(::link(hosts.c_str(), (dir / "elsewhere/link").c_str()), 0);
  append_file(dir / "elsewhere/link", "x");
  ASSERT_TRUE(settle(dir / "marks"));
  EXPECT_EQ(count(hosts, "modified"), 2U);
  // Through its own name: once, not once per watch.
  append_file(hosts, "y");
  ASSERT_TRUE(settle(dir / "marks"));
  EXPECT_EQ(count(hosts, "modified"), 3U);

  // A save that renames a new file onto the name: the new file is the one watched from then.
  append_file(dir / "etc/hosts.tmp", "saved");
  fs::rename(dir.path() / "etc/hosts.tmp", hosts);
  // (Until the save is seen, a change through another name of the new file cannot be.)
  ASSERT_TRUE(saw(hosts, "renamed"));
  ASSERT_EQ(::link(hosts.c_str(), (dir / "elsewhere/link2").c_str()), 0);
  append_file(dir / "elsewhere/link2", "x");
  append_file(dir / "elsewhere/link", "old file");
  ASSERT_TRUE(settle(dir / "marks"));
  EXPECT_EQ(count(hosts, "renamed"), 1U);
  EXPECT_EQ(count(hosts, "modified"), 5U);
  EXPECT_EQ(count(hosts), 6U);

  // Deleting it is one record, not one for its link count as well.
  fs::remove(hosts);
  ASSERT_TRUE(saw(hosts, "deleted"));
  ASSERT_TRUE(settle(dir / "marks"));
  EXPECT_EQ(count(hosts), 7U);
}

TEST_F(LoopTest, AFolderSwappedForALinkWhileItIsWalkedNeverTakesAWatchOutOfTheTree) {
  const std::string root = dir / "root";
  const std::string evil = dir / "evil";
  fs::create_directories(root + "/p");
  fs::create_directories(evil + "/x/inner");
  auto gate = std::make_shared<Gate>();
  start({root}, holding_first_read(gate));
  // The new folder's record waits; meanwhile its parent is moved and a link takes its name.
  fs::create_directories(root + "/p/x");
  ASSERT_TRUE(gate->wait_entered());
  fs::rename(root + "/p", root + "/p2");
  fs::create_directory_symlink(evil, root + "/p");
  gate->open();
  ASSERT_TRUE(settle(root));
  append_file(evil + "/x/f");
  append_file(evil + "/x/inner/g");
  ASSERT_TRUE(settle(root));
  auto outside = events_->count_if(
      [&](const EventData& e) { return e.path.value_or("").starts_with(root + "/p/x/"); });
  EXPECT_EQ(outside, 0U) << "a change outside the tree was recorded under a made-up path";
}

TEST_F(LoopTest, ARenameStormWithFilesMadeMeanwhileRecordsEachFileOnceWhereItWasMade) {
  const std::string root = dir / "root";
  fs::create_directories(root + "/a/deep");
  start({root});
  std::vector<std::string> made;
  for (int i = 0; i < 60; ++i) {
    const bool even = i % 2 == 0;
    fs::rename(root + (even ? "/a" : "/b"), root + (even ? "/b" : "/a"));
    made.push_back(root + (even ? "/b" : "/a") + "/deep/f" + std::to_string(i));
    append_file(made.back(), "");
  }
  ASSERT_TRUE(settle(root));
  for (const auto& path : made) EXPECT_EQ(count(path), 1U) << path;
  EXPECT_EQ(events_->count_if([&](const EventData& e) {
    return e.label == "file_access:created:DETECTED" &&
           e.path.value_or("").find("/deep/f") != std::string::npos;
  }),
            made.size());
}

TEST(OwnLogTest, TheLogsOwnAppendsAreLeftOutAndEveryOtherChangeInItsFolderIsRecordedOnce) {
  TempDir dir;
  const std::string home = dir / "home";
  const fs::path data = dir.path() / "home/.corvast-edr";
  fs::create_directories(data);
  fs::create_directory_symlink(dir.path() / "home", dir.path() / "spelled");
  auto records = std::make_shared<Collector<std::string>>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto watching = std::make_shared<std::atomic<bool>>(false);
  auto previous = diagnostics::set_sink([watching](const diagnostics::Record& record) {
    if (record.message == "watching protected path") watching->store(true);
  });
  // As the program does: every batch appended to the log in the data folder, which another
  // spelling of the same folder names here.
  std::thread loop([&] {
    auto ran = watch_paths_batched(
        {home}, flag,
        [&](std::span<EventData> batch) {
          emit_lines(data, telemetry::to_json_lines(batch));
          for (auto& event : batch) records->push(event.label + " " + event.path.value_or(""));
        },
        dir.path() / "spelled/.corvast-edr/events.jsonl");
    EXPECT_TRUE(ran);
  });
  const std::string log = data / "events.jsonl";
  auto made_by_now = [&](std::size_t n) {
    return wait_for([&] { return records->snapshot().size() >= n; });
  };
  ASSERT_TRUE(wait_for([&] { return watching->load(); }));
  // The first batch makes the log.
  append_file(home + "/x");
  ASSERT_TRUE(made_by_now(3));
  append_file(data / "config.json");
  ASSERT_TRUE(made_by_now(5));
  // A log made again is the log all the same.
  fs::remove(log);
  ASSERT_TRUE(made_by_now(7));
  append_file(home + "/y");
  ASSERT_TRUE(made_by_now(9));
  flag->store(true);
  loop.join();
  diagnostics::set_sink(previous);
  auto label = [](std::string_view kind, const std::string& path) {
    return "file_access:" + std::string(kind) + ":DETECTED " + path;
  };
  std::vector<std::string> expected = {label("created", home + "/x"),
                                       label("modified", home + "/x"),
                                       label("created", log),
                                       label("created", data / "config.json"),
                                       label("modified", data / "config.json"),
                                       label("deleted", log),
                                       label("created", log),
                                       label("created", home + "/y"),
                                       label("modified", home + "/y")};
  EXPECT_EQ(records->snapshot(), expected);
  // What the log holds: the lines since it was made again, and nothing that recorded itself.
  auto text = varnek_test::read_file(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

}  // namespace
}  // namespace corvast_edr::monitor
