#pragma once
// Reading the event log from the UI thread: a line count and the newest lines, both without
// holding the log in memory. Lines are bytes; what they hold is the caller's business.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace corvast_edr_gui::event_log {

// Line feeds, plus one when the bytes after the last one are not empty. 0 when the file cannot
// be read to its end.
std::uint64_t count_lines(const std::filesystem::path& path);

// Hands the file's last `limit` lines to `line`, newest first, each without its line feed and
// without a carriage return just before it. The lines are those that count_lines counts. An
// unreadable file has no lines. A view is valid only during its call.
void visit_last_lines(const std::filesystem::path& path, std::uint64_t limit,
                      const std::function<void(std::string_view)>& line);

}  // namespace corvast_edr_gui::event_log
