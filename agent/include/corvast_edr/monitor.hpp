#pragma once
// The protected-path monitor loop.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvast_edr/error.hpp"
#include "corvast_edr/telemetry.hpp"

namespace corvast_edr::monitor {

using OnFileEvent = std::function<void(telemetry::EventData)>;
// Takes several records at once, in the order they were made; it may move them out.
using OnFileEvents = std::function<void(std::span<telemetry::EventData>)>;

// Watches every entry of `paths` and hands one file-access record per changed path to
// `on_file_event`, on the caller's thread, until `stop_flag` is set (or, without a flag,
// until the watcher's channel closes).
Result<void> watch_paths_stoppable(const std::vector<std::string>& paths,
                                   std::shared_ptr<std::atomic<bool>> stop_flag,
                                   OnFileEvent on_file_event);

// The same loop, handing on together every record that is ready together: what the watcher
// had queued when the loop looked, up to kBatchLimit records a call, never a notification's
// records split over two calls. A stop seen set hands nothing more on. The appends to
// `own_log`, the event log that the records go to (known by what file it is, not by its path
// text), are not recorded; every other change of it is.
inline constexpr std::size_t kBatchLimit = 4096;
Result<void> watch_paths_batched(const std::vector<std::string>& paths,
                                 std::shared_ptr<std::atomic<bool>> stop_flag,
                                 OnFileEvents on_file_events,
                                 const std::filesystem::path& own_log = {});

}  // namespace corvast_edr::monitor
