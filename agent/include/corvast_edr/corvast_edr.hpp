#pragma once
// The agent core's library root: the event-log writer, and the rest of the interface.

#include <filesystem>

#include "corvast_edr/config.hpp"
#include "corvast_edr/error.hpp"
#include "corvast_edr/monitor.hpp"
#include "corvast_edr/telemetry.hpp"
#include "corvast_edr/watchdog.hpp"

namespace corvast_edr {

// Prints the event's JSON line on standard output and appends it with its LF, in one write,
// to events.jsonl in `dir`; a torn last line of the log gets its LF in that same write. Nothing
// is returned and the folder is not created; the first failed append of a run of failures is
// said in one line on standard error.
void emit(const std::filesystem::path& dir, telemetry::EventData event);

}  // namespace corvast_edr
