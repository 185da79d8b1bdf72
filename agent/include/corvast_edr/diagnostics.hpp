#pragma once
// Levelled diagnostic records with named fields. No sink is installed by default, so records
// go nowhere until a program (or a test) installs one.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvast_edr::diagnostics {

enum class Level { Info, Warn };

struct Record {
  Level level = Level::Info;
  std::string target;                                       // e.g. "corvast_edr::monitor"
  std::string message;                                      // the fixed message
  std::vector<std::pair<std::string, std::string>> fields;  // e.g. {"path", "..."}
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` for every thread (an empty one removes it); returns the previous sink.
Sink set_sink(Sink sink);
void record(Record record);

}  // namespace corvast_edr::diagnostics
