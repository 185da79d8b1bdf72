// The loop's passes fed through a channel by hand, without a watcher.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corvast_edr/diagnostics.hpp"
#include "monitor/loop.hpp"
#include "test_support.hpp"

namespace corvast_edr::monitor {
namespace {

using telemetry::EventData;

// Builds a Notification whose modify and rename parts default to Any, so each case names only what
// it tests. The paths are moved into it.
Notification of(EventKind kind, std::vector<std::string> paths, ModifyKind modify = ModifyKind::Any,
                RenameMode rename = RenameMode::Any) {
  return Notification{kind, modify, rename, std::move(paths)};
}

// Routes diagnostics records into `records` for the length of each test, so a test can check what
// the passes logged. SetUp keeps the sink it replaced and TearDown restores it, so later tests log
// to it again.
class Passes : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = diagnostics::set_sink(
        [this](const diagnostics::Record& record) { records.push_back(record); });
  }
  void TearDown() override { diagnostics::set_sink(previous_); }

  std::vector<diagnostics::Record> records;

 private:
  diagnostics::Sink previous_;
};

// Any Modify with ModifyKind::Name is "renamed", whatever its rename mode. Other Modify kinds are
// "modified". Any, Access and Other all fall to "changed".
TEST(Labels, FollowTheNotificationKind) {
  struct Case {
    Notification notification;
    std::string_view label;
  };
  const Case cases[] = {
      {of(EventKind::Create, {}), "created"},
      {of(EventKind::Remove, {}), "deleted"},
      {of(EventKind::Modify, {}), "modified"},
      {of(EventKind::Modify, {}, ModifyKind::Data), "modified"},
      {of(EventKind::Modify, {}, ModifyKind::Metadata), "modified"},
      {of(EventKind::Modify, {}, ModifyKind::Name, RenameMode::From), "renamed"},
      {of(EventKind::Modify, {}, ModifyKind::Name, RenameMode::To), "renamed"},
      {of(EventKind::Modify, {}, ModifyKind::Name, RenameMode::Both), "renamed"},
      {of(EventKind::Modify, {}, ModifyKind::Name, RenameMode::Any), "renamed"},
      {of(EventKind::Any, {}), "changed"},
      {of(EventKind::Access, {}), "changed"},
      {of(EventKind::Other, {}), "changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(label_for(c.notification), c.label);
}

// Both notifications are queued before run_passes starts. The handler sets the stop on the first
// path, yet all three paths of the Create still come out. The stop is seen only before the Remove,
// so "/w/later" never does. Every record carries the label "file_access:" + kind label +
// ":DETECTED", with no pid or process.
TEST_F(Passes, EveryPathOfANotificationIsReportedBeforeTheStopIsSeen) {
  auto [tx, rx] = make_channel<WatcherItem>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  tx.send(of(EventKind::Create, {"/w/a", "/w/b", "/w/c"}));
  tx.send(of(EventKind::Remove, {"/w/later"}));
  std::vector<EventData> events;
  run_passes(rx, flag, [&](EventData event) {
    events.push_back(std::move(event));
    flag->store(true);  // the stop comes while the first notification is handled
  });
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].path, "/w/a");
  EXPECT_EQ(events[1].path, "/w/b");
  EXPECT_EQ(events[2].path, "/w/c");
  for (const auto& event : events) {
    EXPECT_EQ(event.severity, telemetry::Severity::Critical);
    EXPECT_EQ(event.event_type, telemetry::EventType::FileAccess);
    EXPECT_EQ(event.action, telemetry::Action::Detected);
    EXPECT_EQ(event.label, "file_access:created:DETECTED");
    EXPECT_FALSE(event.pid.has_value());
    EXPECT_FALSE(event.process.has_value());
  }
}

// The inner block drops the sender and so closes the channel. With a null flag, run_passes drains
// the three queued items and then returns. The Other notification has no paths and makes no
// record, which is why three sends give two events.
TEST_F(Passes, WithoutAFlagTheyRunUntilTheChannelCloses) {
  auto channel = make_channel<WatcherItem>();
  auto rx = std::move(channel.second);
  {
    auto tx = std::move(channel.first);
    tx.send(of(EventKind::Modify, {"/w/f"}, ModifyKind::Data));
    tx.send(of(EventKind::Other, {}));  // no paths, no call
    tx.send(of(EventKind::Modify, {"/w/g"}, ModifyKind::Name, RenameMode::To));
  }
  std::vector<EventData> events;
  run_passes(rx, nullptr, [&](EventData event) { events.push_back(std::move(event)); });
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].label, "file_access:modified:DETECTED");
  EXPECT_EQ(events[1].label, "file_access:renamed:DETECTED");
}

// A flag that is already true when run_passes starts means the queued Create is never handed on.
TEST_F(Passes, AFlagAlreadySetTakesNothing) {
  auto [tx, rx] = make_channel<WatcherItem>();
  tx.send(of(EventKind::Create, {"/w/a"}));
  int calls = 0;
  run_passes(rx, std::make_shared<std::atomic<bool>>(true), [&](EventData) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// run_passes runs on its own thread, which owns the receiver. The test waits until "/w/before" is
// recorded, so the passes are back in their wait, then sets the flag and sends again. The thread
// must return on the stop even though tx stays open, otherwise join hangs.
TEST_F(Passes, AStopSetWhileTheyWaitHandsNothingMoreOn) {
  auto [tx, rx] = make_channel<WatcherItem>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  corvast_edr::monitor::testing::Collector<std::string> paths;
  std::thread passes([&, rx = std::move(rx)]() mutable {
    run_passes(rx, flag, [&](EventData event) { paths.push(event.path.value_or("")); });
  });
  tx.send(of(EventKind::Create, {"/w/before"}));
  // Once its record is in, the passes are back in their wait.
  ASSERT_TRUE(corvast_edr::monitor::testing::wait_for([&] { return !paths.snapshot().empty(); }));
  flag->store(true);
  tx.send(of(EventKind::Create, {"/w/after-stop"}));
  passes.join();
  EXPECT_EQ(paths.snapshot(), std::vector<std::string>{"/w/before"});
}

// The error becomes one Warn record, with its text under the field "error". The Remove after it is
// still handed on.
TEST_F(Passes, AWatcherErrorIsAWarningAndTheLoopGoesOn) {
  auto channel = make_channel<WatcherItem>();
  auto rx = std::move(channel.second);
  {
    auto tx = std::move(channel.first);
    tx.send(WatcherError{"queue trouble"});
    tx.send(of(EventKind::Remove, {"/w/x"}));
  }
  std::vector<EventData> events;
  run_passes(rx, nullptr, [&](EventData event) { events.push_back(std::move(event)); });
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, diagnostics::Level::Warn);
  EXPECT_EQ(records[0].target, "corvast_edr::monitor");
  EXPECT_EQ(records[0].message, "watcher error");
  EXPECT_EQ(records[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"error", "queue trouble"}}));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].label, "file_access:deleted:DETECTED");
}

// Every batch's paths, one list per call.
using Batches = std::vector<std::vector<std::string>>;

// Returns a handler that appends one list per call, holding that batch's paths in order. A record
// with no path is stored as an empty string. It keeps a reference to `batches`, so it must not
// outlive that vector.
OnFileEvents collect_into(Batches& batches) {
  return [&batches](std::span<EventData> records) {
    auto& paths = batches.emplace_back();
    for (auto& record : records) paths.push_back(record.path.value_or(""));
  };
}

// The error and the pathless Other add no paths. With limit 2, "/w/a" (count 1) is followed by the
// whole three-path Modify (count 4, past the limit but not split), and the batch closes. "/w/c"
// and "/w/d" then make the next batch. With limit 1, each notification with paths is its own
// batch.
TEST_F(Passes, BatchesHoldWhatIsReadyInOrderUpToTheLimitAndNeverSplitANotification) {
  struct Case {
    std::size_t limit;
    Batches expected;
  };
  const Case cases[] = {
      {kBatchLimit, {{"/w/a", "/w/b1", "/w/b2", "/w/b3", "/w/c", "/w/d"}}},
      {2, {{"/w/a", "/w/b1", "/w/b2", "/w/b3"}, {"/w/c", "/w/d"}}},
      {1, {{"/w/a"}, {"/w/b1", "/w/b2", "/w/b3"}, {"/w/c"}, {"/w/d"}}},
  };
  for (const auto& c : cases) {
    auto channel = make_channel<WatcherItem>();
    auto rx = std::move(channel.second);
    {
      auto tx = std::move(channel.first);
      tx.send(of(EventKind::Create, {"/w/a"}));
      tx.send(of(EventKind::Modify, {"/w/b1", "/w/b2", "/w/b3"}, ModifyKind::Data));
      tx.send(WatcherError{"between"});
      tx.send(of(EventKind::Remove, {"/w/c"}));
      tx.send(of(EventKind::Other, {}));
      tx.send(of(EventKind::Create, {"/w/d"}));
    }
    Batches batches;
    // The fourth argument, empty here, translates RawEvents items; the fifth caps a batch's size.
    run_passes(rx, nullptr, collect_into(batches), {}, c.limit);
    EXPECT_EQ(batches, c.expected) << "limit " << c.limit;
  }
}

// With a limit of 2, the first batch holds /w/1 and /w/2, then the handler sets the stop. /w/3 and
// /w/4 must never reach a second batch.
TEST_F(Passes, AStopSetDuringABatchHandsNothingMoreOn) {
  auto [tx, rx] = make_channel<WatcherItem>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  for (const char* path : {"/w/1", "/w/2", "/w/3", "/w/4"}) tx.send(of(EventKind::Create, {path}));
  Batches batches;
  run_passes(
      rx, flag,
      [&](std::span<EventData> batch) {
        collect_into(batches)(batch);
        flag->store(true);
      },
      {}, 2);
  EXPECT_EQ(batches, (Batches{{"/w/1", "/w/2"}}));
}

// The one RawEvents item goes through this translator, which delivers two notifications and then
// sets the stop. Because the stop comes before the batch is handed on, the batch handler is never
// called.
TEST_F(Passes, AStopThatComesWhileABatchIsMadeHandsNoneOfItOn) {
  auto [tx, rx] = make_channel<WatcherItem>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  tx.send(RawEvents{});
  Batches batches;
  run_passes(
      rx, flag, collect_into(batches),
      [&](const RawEvents&, const Deliver& deliver) {
        deliver(of(EventKind::Create, {"/w/a"}));
        deliver(of(EventKind::Create, {"/w/b"}));
        flag->store(true);  // after the last record of the batch, before it goes out
      },
      kBatchLimit);
  EXPECT_TRUE(batches.empty());
}

// Byte 0xff is not valid UTF-8. It is expected to come out as the three bytes of the replacement
// character, while the valid bytes after it stay as they were.
TEST_F(Passes, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  auto channel = make_channel<WatcherItem>();
  auto rx = std::move(channel.second);
  {
    auto tx = std::move(channel.first);
    tx.send(of(EventKind::Create, {std::filesystem::path("/w/a\xff"
                                                         "b\xe6\x97\xa5")}));
  }
  std::vector<EventData> events;
  run_passes(rx, nullptr, [&](EventData event) { events.push_back(std::move(event)); });
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].path,
            "/w/a\xEF\xBF\xBD"
            "b\xe6\x97\xa5");
}

}  // namespace
}  // namespace corvast_edr::monitor
