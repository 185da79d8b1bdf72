#pragma once
// The monitor loop with its real inotify watcher on a thread of its own, the records it hands
// on and the diagnostic records it writes, for the loop tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "corvast_edr/diagnostics.hpp"
#include "corvast_edr/monitor.hpp"
#include "monitor/loop.hpp"
#include "test_support.hpp"

namespace corvast_edr::monitor {

using corvast_edr::monitor::testing::append_file;
using corvast_edr::monitor::testing::Collector;
using corvast_edr::monitor::testing::Gate;
using corvast_edr::monitor::testing::TempDir;
using telemetry::EventData;
namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kNothingWatched =
    "no protected paths could be watched (check that they exist and are accessible)";

inline bool is_setup_record(const diagnostics::Record& record) {
  return record.message == "watching protected path" || record.message == "failed to watch path" ||
         record.message == "protected path does not exist, skipping";
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = diagnostics::set_sink(
        [records = records_](const diagnostics::Record& record) { records->push(record); });
  }
  void TearDown() override {
    stop();
    diagnostics::set_sink(previous_);
  }

  // Runs the loop on a thread of its own and waits until every entry has had its set-up record.
  // With a batch limit, the batched loop runs, and the size of each batch is kept too.
  void start(std::vector<std::string> paths, WatcherSettings settings = {},
             std::optional<std::size_t> batch_limit = std::nullopt) {
    paths_ = std::move(paths);
    thread_ = std::thread([this, settings = std::move(settings), batch_limit]() mutable {
      auto result =
          batch_limit ? watch_paths_with(
                            paths_, flag_,
                            [events = events_, sizes = batch_sizes_,
                             hold = hold_](std::span<EventData> batch) {
                              if (hold) hold->wait();
                              sizes->push(batch.size());
                              for (auto& event : batch) events->push(std::move(event));
                            },
                            std::move(settings), *batch_limit)
                      : watch_paths_with(
                            paths_, flag_,
                            [events = events_](EventData event) { events->push(std::move(event)); },
                            std::move(settings));
      result_ = std::move(result);
      done_ = true;
    });
    ASSERT_TRUE(corvast_edr::monitor::testing::wait_for(
        [&] { return records_->count_if(is_setup_record) >= paths_.size(); }));
  }

  Result<void> stop() {
    if (!thread_.joinable()) return result_.value_or(Result<void>{});
    flag_->store(true);
    thread_.join();
    return *result_;
  }

  bool saw(const std::string& path, std::string_view label,
           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::string full = "file_access:" + std::string(label) + ":DETECTED";
    return corvast_edr::monitor::testing::wait_for(
        [&] {
          return events_->any_of(
              [&](const EventData& e) { return e.path == path && e.label == full; });
        },
        deadline);
  }
  std::size_t count(const std::string& path) {
    return events_->count_if([&](const EventData& e) { return e.path == path; });
  }

  std::size_t count(const std::string& path, std::string_view label) {
    std::string full = "file_access:" + std::string(label) + ":DETECTED";
    return events_->count_if([&](const EventData& e) { return e.path == path && e.label == full; });
  }

  // Makes a fresh file in the watched `folder` and waits for its record: whatever the system
  // reported before it has then been handed on. A marker that the system dropped (its queue
  // full) is followed by another one, until the deadline.
  bool settle(const std::string& folder,
              std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    do {
      std::string marker = folder + "/marker-" + std::to_string(++markers_);
      append_file(marker, "");
      if (saw(marker, "created", std::chrono::milliseconds(250))) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  TempDir dir;
  std::shared_ptr<Collector<diagnostics::Record>> records_ =
      std::make_shared<Collector<diagnostics::Record>>();
  std::shared_ptr<Collector<EventData>> events_ = std::make_shared<Collector<EventData>>();
  std::shared_ptr<Collector<std::size_t>> batch_sizes_ = std::make_shared<Collector<std::size_t>>();
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done_ = false;
  // When set before start(), the batched loop's first batch waits until it opens.
  std::shared_ptr<Gate> hold_;

 private:
  diagnostics::Sink previous_;
  std::vector<std::string> paths_;
  std::thread thread_;
  std::optional<Result<void>> result_;
  int markers_ = 0;
};

}  // namespace corvast_edr::monitor
