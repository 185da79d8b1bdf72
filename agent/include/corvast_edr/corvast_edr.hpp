#pragma once
// The agent core's library root: the event-log writer, and the rest of the interface.

#include <filesystem>
#include <string>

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

// The same for records already in their line form (telemetry::to_json_lines): `lines` holds
// whole lines, printed in one print and appended in one write; a last line without its LF is
// given one, so that only whole lines are stored. The log holds afterwards what one emit per
// record would have left in it.
void emit_lines(const std::filesystem::path& dir, std::string lines);

}  // namespace corvast_edr
