/*
 * Pins the telemetry record format: format_timestamp turns signed nanoseconds since the epoch into
 * UTC text, the enums have fixed texts, the EventData constructors fill fields and stamp the
 * current time, and to_json_line and to_json_lines write one compact JSON object per record. The
 * golden lines fix key order and which keys are left out. The at helper replaces the live
 * timestamp, so a line can be compared byte for byte.
 */
#include "corvast_edr/telemetry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <vector>

#include "platform/platform.hpp"

namespace corvast_edr::telemetry {
namespace {

// Nanoseconds per second, for building timestamps from whole seconds.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2026-12-14T06:30:00Z
constexpr std::int64_t kSample = 1797229800 * kSecond;

// Trailing zeros are cut only in groups of three: 250'000'000 ns gives '.250', but 100'000 ns is
// 000100000 and keeps six digits, '.000100'. A zero fraction drops the dot entirely. Negative
// input is floored, so -1 ns is the last nanosecond of 1969. Both int64 extremes must format
// without overflow. The 2000-03-01 and 2100-01-01 rows cross the leap-year rules.
TEST(Timestamp, FractionHasZeroThreeSixOrNineDigits) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {kSample, "2026-12-14T06:30:00+00:00"},
      {kSample + 250'000'000, "2026-12-14T06:30:00.250+00:00"},
      {kSample + 500'000'000, "2026-12-14T06:30:00.500+00:00"},
      {kSample + 1'000'000, "2026-12-14T06:30:00.001+00:00"},
      {kSample + 482'913'000, "2026-12-14T06:30:00.482913+00:00"},
      {kSample + 1'000, "2026-12-14T06:30:00.000001+00:00"},
      {kSample + 100'000, "2026-12-14T06:30:00.000100+00:00"},
      {kSample + 482'913'700, "2026-12-14T06:30:00.482913700+00:00"},
      {kSample + 1, "2026-12-14T06:30:00.000000001+00:00"},
      {kSample + 999'999'999, "2026-12-14T06:30:00.999999999+00:00"},
      {1709251199 * kSecond + 999'000'000, "2024-02-29T23:59:59.999+00:00"},
      {951868800 * kSecond, "2000-03-01T00:00:00+00:00"},
      {4102444800 * kSecond, "2100-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-kSecond, "1969-12-31T23:59:59+00:00"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807+00:00"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.nanos), c.text) << c.nanos;
}

TEST(EventData, ValueTexts) {
  EXPECT_EQ(to_string(Severity::Critical), "CRITICAL");
  EXPECT_EQ(to_string(Severity::Warning), "WARNING");
  EXPECT_EQ(to_string(Severity::Info), "INFO");
  EXPECT_EQ(to_string(EventType::FileAccess), "FILE_ACCESS");
  EXPECT_EQ(to_string(EventType::SecurityTampering), "SECURITY_TAMPERING");
  EXPECT_EQ(to_string(EventType::ProcessLifecycle), "PROCESS_LIFECYCLE");
  EXPECT_EQ(to_string(EventType::AgentStatus), "AGENT_STATUS");
  EXPECT_EQ(to_string(Action::Detected), "DETECTED");
  EXPECT_EQ(to_string(Action::Alerted), "ALERTED");
  EXPECT_EQ(to_string(Action::Monitor), "MONITOR");
}

// The regex accepts zero, three, six or nine fraction digits. The first 19 characters are the
// whole-second part in fixed width, so string order matches time order. before and after are cut
// to whole seconds, and the event's second must lie between them.
void expect_fresh_timestamp(const std::string& timestamp, std::int64_t before, std::int64_t after) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(timestamp, form)) << timestamp;
  EXPECT_GE(timestamp.substr(0, 19), format_timestamp(before / kSecond * kSecond).substr(0, 19));
  EXPECT_LE(timestamp.substr(0, 19), format_timestamp(after / kSecond * kSecond).substr(0, 19));
}

// before and after bracket all three constructions, so each stamped time must fall inside that
// window.
TEST(EventData, ConstructorsFillTheFields) {
  const auto before = platform::realtime_nanos();
  const auto file = EventData::file_access("C:\\a.txt", "deleted");
  // The text given to agent_status becomes the label as is, here empty, and no path is set.
  const auto status = EventData::agent_status("");
  const auto tamper = EventData::tampering(4242);
  const auto after = platform::realtime_nanos();

  EXPECT_EQ(file.severity, Severity::Critical);
  EXPECT_EQ(file.event_type, EventType::FileAccess);
  EXPECT_EQ(file.action, Action::Detected);
  EXPECT_EQ(file.path, "C:\\a.txt");
  EXPECT_EQ(file.pid, std::nullopt);
  EXPECT_EQ(file.process, std::nullopt);
  // The label joins the literal prefix, the kind and the action text with colons.
  EXPECT_EQ(file.label, "file_access:deleted:DETECTED");

  EXPECT_EQ(status.severity, Severity::Info);
  EXPECT_EQ(status.event_type, EventType::AgentStatus);
  EXPECT_EQ(status.action, Action::Monitor);
  EXPECT_EQ(status.path, std::nullopt);
  EXPECT_EQ(status.label, "");

  EXPECT_EQ(tamper.severity, Severity::Critical);
  EXPECT_EQ(tamper.event_type, EventType::SecurityTampering);
  EXPECT_EQ(tamper.action, Action::Alerted);
  EXPECT_EQ(tamper.pid, 4242u);
  // tampering's label is fixed; only the pid comes from the argument.
  EXPECT_EQ(tamper.label, "watchdog:agent_missing:ALERTED");

  for (const auto* event : {&file, &status, &tamper})
    expect_fresh_timestamp(event->timestamp, before, after);
}

// The kind goes into the label raw: a quote is not escaped at this stage, and an empty kind leaves
// two colons side by side.
TEST(EventData, KindIsTakenUnchanged) {
  EXPECT_EQ(EventData::file_access("/x", "we\"ird").label, "file_access:we\"ird:DETECTED");
  EXPECT_EQ(EventData::file_access("/x", "").label, "file_access::DETECTED");
}

// Returns a copy with a fixed timestamp, so the JSON no longer depends on the clock.
EventData at(EventData event, std::string timestamp) {
  event.timestamp = std::move(timestamp);
  return event;
}

// Keys come in the order severity, event_type, action, timestamp, pid, process, path, label. An
// absent pid, process or path drops its key. Pid 0 and the largest 32-bit pid are still written as
// plain numbers, and an empty label is kept as an empty string.
TEST(EventJson, GoldenLines) {
  struct Case {
    EventData event;
    const char* line;
  };
  const Case cases[] = {
      {at(EventData::file_access("C:\\Windows\\System32\\drivers\\etc\\hosts", "modified"),
          "2026-12-14T06:30:00.482913700+00:00"),
       R"({"severity":"CRITICAL","event_type":"FILE_ACCESS","action":"DETECTED","timestamp":"2026-12-14T06:30:00.482913700+00:00","path":"C:\\Windows\\System32\\drivers\\etc\\hosts","label":"file_access:modified:DETECTED"})"},
      {at(EventData::tampering(4242), "2026-12-14T06:30:00.500+00:00"),
       R"({"severity":"CRITICAL","event_type":"SECURITY_TAMPERING","action":"ALERTED","timestamp":"2026-12-14T06:30:00.500+00:00","pid":4242,"label":"watchdog:agent_missing:ALERTED"})"},
      {at(EventData::tampering(std::nullopt), "2026-12-14T06:30:00+00:00"),
       R"({"severity":"CRITICAL","event_type":"SECURITY_TAMPERING","action":"ALERTED","timestamp":"2026-12-14T06:30:00+00:00","label":"watchdog:agent_missing:ALERTED"})"},
      {at(EventData::tampering(0), "t"),
       R"({"severity":"CRITICAL","event_type":"SECURITY_TAMPERING","action":"ALERTED","timestamp":"t","pid":0,"label":"watchdog:agent_missing:ALERTED"})"},
      {at(EventData::tampering(4294967295u), "t"),
       R"({"severity":"CRITICAL","event_type":"SECURITY_TAMPERING","action":"ALERTED","timestamp":"t","pid":4294967295,"label":"watchdog:agent_missing:ALERTED"})"},
      {at(EventData::agent_status(""), "t"),
       R"({"severity":"INFO","event_type":"AGENT_STATUS","action":"MONITOR","timestamp":"t","label":""})"},
      {EventData{Severity::Warning, EventType::ProcessLifecycle, Action::Monitor, "t", 7,
                 "proc name", "/p", "l"},
       R"({"severity":"WARNING","event_type":"PROCESS_LIFECYCLE","action":"MONITOR","timestamp":"t","pid":7,"process":"proc name","path":"/p","label":"l"})"},
  };
  std::vector<EventData> events;
  std::string lines;
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_json_line(), c.line);
    events.push_back(c.event);
    lines += std::string(c.line) + "\n";
  }
  // Many records: each line with its LF, in order.
  EXPECT_EQ(to_json_lines(events), lines);
  // No records give an empty string, not a lone line end.
  EXPECT_EQ(to_json_lines({}), "");
}

TEST(EventJson, StringsAreEscapedExactly) {
  struct Case {
    std::string path;
    std::string written;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"C:\\a", R"("C:\\a")"},
      {"tab\there", R"("tab\there")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"/solidus/", R"("/solidus/")"},
      {"del\x7f", "\"del\x7f\""},
      {"C:\\\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
       "\"C:\\\\\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EventData event = at(EventData::file_access(c.path, "changed"), "t");
    EXPECT_EQ(
        event.to_json_line(),
        R"({"severity":"CRITICAL","event_type":"FILE_ACCESS","action":"DETECTED","timestamp":"t","path":)" +
            c.written + R"(,"label":"file_access:changed:DETECTED"})");
  }
}

// Invalid UTF-8 in a path never reaches the line; the replacement character stands in its place.
TEST(EventJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const EventData event = at(EventData::file_access("/x/\xFF", "changed"), "t");
  EXPECT_NE(event.to_json_line().find(R"("path":"/x/)"
                                      "\xEF\xBF\xBD"
                                      R"(")"),
            std::string::npos);
}

// The newline inside the path must appear escaped, and the line ends at '}' with no LF;
// to_json_lines is what adds line ends.
TEST(EventJson, NoSpaceOutsideStringsAndNoLineEnd) {
  const auto line = EventData::file_access("/with space/and\nline", "created").to_json_line();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.back(), '}');
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Tracks whether i is inside a string by toggling at each quote not preceded by a backslash.
    // At i = 0 the character is '{', so line[i - 1] is never read.
    if (line[i] == '"' && line[i - 1] != '\\') in_string = !in_string;
    if (!in_string) {
      EXPECT_NE(line[i], ' ') << line;
    }
  }
}

}  // namespace
}  // namespace corvast_edr::telemetry
