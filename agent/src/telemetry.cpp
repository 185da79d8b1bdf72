/*
 * Turns agent events into JSON lines. The factory functions fill an EventData with its fixed
 * severity, type and action and a stamp from now_timestamp, which reads the platform's realtime
 * clock and formats it through format_timestamp as UTC text. to_json_line and to_json_lines
 * reserve room from line_size_guess, then write each event through append_json_line. That function
 * keeps one fixed key order and leaves out pid, process and path when they are empty.
 */
#include "corvast_edr/telemetry.hpp"

#include "json_text.hpp"
#include "platform/platform.hpp"

namespace corvast_edr::telemetry {

std::string_view to_string(Severity value) {
  switch (value) {
    case Severity::Critical: return "CRITICAL";
    case Severity::Warning: return "WARNING";
    case Severity::Info: return "INFO";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it falls
  // back to the mildest name.
  return "INFO";
}

std::string_view to_string(EventType value) {
  switch (value) {
    case EventType::FileAccess: return "FILE_ACCESS";
    case EventType::SecurityTampering: return "SECURITY_TAMPERING";
    case EventType::ProcessLifecycle: return "PROCESS_LIFECYCLE";
    case EventType::AgentStatus: return "AGENT_STATUS";
  }
  return "AGENT_STATUS";
}

std::string_view to_string(Action value) {
  switch (value) {
    case Action::Detected: return "DETECTED";
    case Action::Alerted: return "ALERTED";
    case Action::Monitor: return "MONITOR";
  }
  return "MONITOR";
}

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t days) {
  // Traced for day 0: days becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1,
  // month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  // Floors instead of truncating toward zero, so negative days fall into the era before; 146097 is
  // the number of days in 400 Gregorian years.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March here, so January and February belong to the following year.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// `value` in exactly `width` decimal digits, zero-padded.
void append_digits(std::string& out, std::uint64_t value, int width) {
  // Only the low `width` digits are written, and `width` must not exceed 20.
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

std::string now_timestamp() { return format_timestamp(platform::realtime_nanos()); }

}  // namespace

std::string format_timestamp(std::int64_t unix_nanos) {
  constexpr std::int64_t per_second = 1'000'000'000;
  std::int64_t seconds = unix_nanos / per_second;
  std::int64_t nanos = unix_nanos % per_second;
  // C++ division truncates toward zero, so -1 ns gives seconds 0 and nanos -1; this turns that
  // into seconds -1 and 999999999 ns.
  if (nanos < 0) {
    nanos += per_second;
    seconds -= 1;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  // Likewise second -1 becomes day -1 at second 86399, which is written as 1969-12-31T23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  // Written digit by digit: a record's stamp is on the path of every change.
  std::string out;
  out.reserve(36);
  // Nanoseconds in 64 bits reach the years 1677 to 2262: always four digits.
  append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  out += '-';
  append_digits(out, date.month, 2);
  out += '-';
  append_digits(out, date.day, 2);
  out += 'T';
  append_digits(out, static_cast<std::uint64_t>(in_day / 3600), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(in_day / 60 % 60), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(in_day % 60), 2);
  const auto fraction = static_cast<std::uint64_t>(nanos);
  // A whole second gets no fraction; otherwise the shortest of 3, 6 or 9 digits that loses nothing
  // is used: 2000 ns gives .000002 and 1500 ns gives .000001500.
  if (fraction != 0) {
    out += '.';
    if (fraction % 1'000'000 == 0) {
      append_digits(out, fraction / 1'000'000, 3);
    } else if (fraction % 1'000 == 0) {
      append_digits(out, fraction / 1'000, 6);
    } else {
      append_digits(out, fraction, 9);
    }
  }
  out += "+00:00";
  return out;
}

EventData EventData::file_access(std::string path, std::string_view kind) {
  EventData event;
  event.severity = Severity::Critical;
  event.event_type = EventType::FileAccess;
  event.action = Action::Detected;
  event.timestamp = now_timestamp();
  event.path = std::move(path);
  event.label = "file_access:";
  event.label += kind;
  event.label += ":DETECTED";
  return event;
}

EventData EventData::agent_status(std::string label) {
  EventData event;
  event.severity = Severity::Info;
  event.event_type = EventType::AgentStatus;
  event.action = Action::Monitor;
  event.timestamp = now_timestamp();
  event.label = std::move(label);
  return event;
}

EventData EventData::tampering(std::optional<std::uint32_t> pid) {
  EventData event;
  event.severity = Severity::Critical;
  event.event_type = EventType::SecurityTampering;
  event.action = Action::Alerted;
  event.timestamp = now_timestamp();
  event.pid = pid;
  event.label = "watchdog:agent_missing:ALERTED";
  return event;
}

namespace {

std::size_t line_size_guess(const EventData& event) {
  // This is a reserve only, and the process name is not counted; a line longer than the guess
  // simply grows the string.
  return 160 + event.timestamp.size() + event.label.size() + (event.path ? event.path->size() : 0);
}

void append_json_line(std::string& out, const EventData& event) {
  // The binding takes EventData's eight members in declaration order, so any member added, removed
  // or reordered there must be matched here.
  const auto& [severity, event_type, action, timestamp, pid, process, path, label] = event;
  out += "{\"severity\":";
  json_text::append_string(out, to_string(severity));
  out += ",\"event_type\":";
  json_text::append_string(out, to_string(event_type));
  out += ",\"action\":";
  json_text::append_string(out, to_string(action));
  out += ",\"timestamp\":";
  json_text::append_string(out, timestamp);
  if (pid) {
    out += ",\"pid\":";
    // The pid is written as a bare number, not as a string.
    out += std::to_string(*pid);
  }
  if (process) {
    out += ",\"process\":";
    json_text::append_string(out, *process);
  }
  if (path) {
    out += ",\"path\":";
    json_text::append_string(out, *path);
  }
  out += ",\"label\":";
  json_text::append_string(out, label);
  out += '}';
}

}  // namespace

std::string EventData::to_json_line() const {
  std::string out;
  out.reserve(line_size_guess(*this));
  append_json_line(out, *this);
  return out;
}

std::string to_json_lines(std::span<const EventData> events) {
  std::size_t size = 0;
  for (const auto& event : events) size += line_size_guess(event);
  std::string out;
  out.reserve(size);
  for (const auto& event : events) {
    append_json_line(out, event);
    // Each object ends with a newline, the last one too; an empty span gives an empty string.
    out += '\n';
  }
  return out;
}

}  // namespace corvast_edr::telemetry
