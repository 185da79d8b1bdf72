#pragma once
// The protected-path monitor loop.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvast_edr/error.hpp"
#include "corvast_edr/telemetry.hpp"

namespace corvast_edr::monitor {

using OnFileEvent = std::function<void(telemetry::EventData)>;

// Watches every entry of `paths` and hands one file-access record per changed path to
// `on_file_event`, on the caller's thread, until `stop_flag` is set (or, without a flag,
// until the watcher's channel closes).
Result<void> watch_paths_stoppable(const std::vector<std::string>& paths,
                                   std::shared_ptr<std::atomic<bool>> stop_flag,
                                   OnFileEvent on_file_event);

}  // namespace corvast_edr::monitor
