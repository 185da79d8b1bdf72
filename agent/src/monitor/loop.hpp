#pragma once
// The monitor loop with its watcher's settings open to the caller; the public entry point
// uses the defaults.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvast_edr/monitor.hpp"
#include "monitor/channel.hpp"
#include "monitor/watcher.hpp"

namespace corvast_edr::monitor {

Result<void> watch_paths_with(const std::vector<std::string>& paths,
                              std::shared_ptr<std::atomic<bool>> stop_flag,
                              OnFileEvents on_file_events, WatcherSettings settings,
                              std::size_t batch_limit = kBatchLimit,
                              const std::filesystem::path& own_log = {});
// One record a call.
Result<void> watch_paths_with(const std::vector<std::string>& paths,
                              std::shared_ptr<std::atomic<bool>> stop_flag,
                              OnFileEvent on_file_event, WatcherSettings settings);

// Turns raw events from the channel into notifications and errors (the watcher's translate).
using Translate = std::function<void(const RawEvents&, const Deliver&)>;
// Waits for the next item with nothing held (the watcher's wait); the receiver's own wait when
// empty.
using Wait = std::function<std::expected<WatcherItem, RecvError>(std::chrono::milliseconds)>;

// The passes: until the flag is seen set or every sender is gone, the records of every channel
// item that is ready, handed on together once nothing more is ready or `batch_limit` records
// are held (a notification's records are never split). Once the flag is set, nothing more is
// handed on.
void run_passes(Receiver<WatcherItem>& receiver, const std::shared_ptr<std::atomic<bool>>& flag,
                const OnFileEvents& callback, const Translate& translate, std::size_t batch_limit,
                const Wait& wait = {});
// One notification's records at a time, one call each.
void run_passes(Receiver<WatcherItem>& receiver, const std::shared_ptr<std::atomic<bool>>& flag,
                const OnFileEvent& callback, const Translate& translate = {});

// The record label for a notification's kind.
std::string_view label_for(const Notification& notification);

}  // namespace corvast_edr::monitor
