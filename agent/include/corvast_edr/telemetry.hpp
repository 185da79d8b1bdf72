#pragma once
// The telemetry event record and its JSON-lines form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvast_edr::telemetry {

enum class Severity { Critical, Warning, Info };
enum class EventType { FileAccess, SecurityTampering, ProcessLifecycle, AgentStatus };
enum class Action { Detected, Alerted, Monitor };

// "CRITICAL", "FILE_ACCESS", "DETECTED", ...
std::string_view to_string(Severity value);
std::string_view to_string(EventType value);
std::string_view to_string(Action value);

struct EventData {
  Severity severity = Severity::Info;
  EventType event_type = EventType::AgentStatus;
  Action action = Action::Monitor;
  std::string timestamp;  // RFC 3339, UTC, "+00:00"
  std::optional<std::uint32_t> pid;
  std::optional<std::string> process;
  std::optional<std::string> path;
  std::string label;

  static EventData file_access(std::string path, std::string_view kind);
  static EventData agent_status(std::string label);
  static EventData tampering(std::optional<std::uint32_t> pid);

  // One compact JSON object, keys in field order, absent optional keys left out, no line end.
  [[nodiscard]] std::string to_json_line() const;

  bool operator==(const EventData&) const = default;
};

// Each record's JSON line followed by its LF, one after another, in order.
std::string to_json_lines(std::span<const EventData> events);

// The timestamp form for a moment given as nanoseconds since the Unix epoch, UTC.
std::string format_timestamp(std::int64_t unix_nanos);

}  // namespace corvast_edr::telemetry
