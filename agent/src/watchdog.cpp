/*
 * Records which process runs the agent and whether its last run ended cleanly, and checks whether
 * a recorded process id is still running. write_pid_file writes the current pid into a data folder
 * and removes the shutdown marker, which mark_clean_shutdown writes back, so a run that never
 * reaches mark_clean_shutdown leaves no marker. read_pid turns the stored text back into a 32-bit
 * id through parse_pid, and process_alive looks that id up in a ProcessSnapshot of the ids running
 * at one moment.
 */
#include "corvast_edr/watchdog.hpp"

#include <algorithm>
#include <string>

#include "corvast_edr/config.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "utf8.hpp"

namespace corvast_edr::watchdog {

ProcessSnapshot ProcessSnapshot::take() {
  ProcessSnapshot snapshot;
  snapshot.refresh();
  return snapshot;
}

// Replaces the whole list, so process_alive only finds ids present at the last refresh.
void ProcessSnapshot::refresh() { pids = platform::process_ids(); }

Result<void> write_pid_file(const std::filesystem::path& dir) {
  if (auto made = platform::create_dir_all(dir); !made) return made;
  if (auto written =
          platform::write_file(config::pid_path(dir), std::to_string(platform::current_pid()));
      !written) {
    return written;
  }
  // Runs only after the pid is written, so a failed write leaves an existing marker in place; a
  // failed removal is ignored.
  platform::remove_file(config::shutdown_marker_path(dir));
  return {};
}

void mark_clean_shutdown(const std::filesystem::path& dir) {
  (void)platform::write_file(config::shutdown_marker_path(dir), "1");
}

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// `text` without Unicode white space at either end; `text` must be valid UTF-8.
std::string_view trim(std::string_view text) {
  // A byte sequence that does not decode ends the loop and is kept, as is any code point that is
  // not white space.
  while (!text.empty()) {
    const auto d = utf8::decode(text);
    if (!d || !is_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto d = utf8::decode(text.substr(start));
    if (!d || !is_white_space(d->code_point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // Checked first because trim decodes code points and requires valid UTF-8.
  if (!utf8::is_valid(text)) return std::nullopt;
  text = trim(text);
  // One leading '+' is allowed and '-' is not; "+" alone becomes empty and is refused, and leading
  // zeros pass, so "007" gives 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Held in 64 bits: value is at most 0xFFFFFFFF before each step, so value * 10 + 9 cannot
  // overflow; "4294967295" is accepted and "4294967296" is refused at its last digit.
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_pid(const std::filesystem::path& dir) {
  const auto bytes = platform::read_all(config::pid_path(dir));
  // A missing or unreadable file gives the same empty result as a file with bad content.
  if (!bytes) return std::nullopt;
  return parse_pid(*bytes);
}

bool process_alive(const ProcessSnapshot& snapshot, std::uint32_t pid) {
  // binary_search gives a correct answer only if pids is sorted ascending; nothing here sorts it.
  return std::binary_search(snapshot.pids.begin(), snapshot.pids.end(), pid);
}

}  // namespace corvast_edr::watchdog
