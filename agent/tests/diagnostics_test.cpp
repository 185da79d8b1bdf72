/*
 * Checks the diagnostics sink, one callback shared by the whole process: record hands each Record
 * to it, set_sink installs a new one and returns the one it replaced, and with an empty sink
 * records are dropped. Because the sink outlives each test, the tests install an empty sink where
 * they start or finish.
 */
#include "corvast_edr/diagnostics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvast_edr::diagnostics {
namespace {

TEST(Diagnostics, RecordsGoNowhereWithoutASink) {
  set_sink({});
  record({Level::Warn, "corvast_edr::monitor", "watcher error", {{"error", "x"}}});
  SUCCEED();
}

TEST(Diagnostics, SinkSeesEveryRecordAndSetSinkReturnsThePrevious) {
  std::vector<Record> seen;
  set_sink({});
  // The sink was just cleared, so the replaced one handed back is empty.
  EXPECT_FALSE(set_sink([&](const Record& r) { seen.push_back(r); }));
  record(
      {Level::Info, "corvast_edr::monitor", "watching protected path", {{"path", "/etc/hosts"}}});
  record({Level::Warn,
          "corvast_edr::monitor",
          "failed to watch path",
          {{"path", "/x"}, {"error", "e"}}});
  const Sink previous = set_sink({});
  EXPECT_TRUE(previous);
  // Sent after the sink was removed, so it must not reach seen, which is why exactly two records
  // are expected.
  record({Level::Info, "t", "after removal", {}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, Level::Info);
  EXPECT_EQ(seen[0].message, "watching protected path");
  EXPECT_EQ(seen[1].fields,
            (std::vector<std::pair<std::string, std::string>>{{"path", "/x"}, {"error", "e"}}));
}

TEST(Diagnostics, RecordsFromManyThreadsWhileTheSinkChanges) {
  std::atomic<int> count{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) record({Level::Info, "t", "m", {{"i", std::to_string(i)}}});
    });
  }
  std::thread swapper([&] {
    while (!done.load()) {
      set_sink([&](const Record&) { count.fetch_add(1); });
      set_sink({});
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  swapper.join();
  set_sink([&](const Record&) { count.fetch_add(1); });
  // Counts made during the swapping are not checked, since each record may meet either sink; only
  // this record, sent after the swapping has ended, must be counted exactly once.
  const int before = count.load();
  record({Level::Info, "t", "m", {}});
  EXPECT_EQ(count.load(), before + 1);
  set_sink({});
}

}  // namespace
}  // namespace corvast_edr::diagnostics
