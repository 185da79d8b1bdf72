#pragma once
// The agent's process markers: the PID file and the clean-shutdown marker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "corvast_edr/error.hpp"

namespace corvast_edr::watchdog {

// A snapshot of the process table, as old as its last refresh.
struct ProcessSnapshot {
  std::vector<std::uint32_t> pids;  // sorted

  static ProcessSnapshot take();
  void refresh();
};

// Creates the folder, writes agent.pid, then removes clean_shutdown. Errors carry no context.
Result<void> write_pid_file(const std::filesystem::path& dir);
// Writes "1" into clean_shutdown; every failure is ignored and the folder is not created.
void mark_clean_shutdown(const std::filesystem::path& dir);
std::optional<std::uint32_t> read_pid(const std::filesystem::path& dir);
// Parses agent.pid's text: Unicode white space trimmed, optional "+", decimal digits, u32.
std::optional<std::uint32_t> parse_pid(std::string_view text);
bool process_alive(const ProcessSnapshot& snapshot, std::uint32_t pid);

}  // namespace corvast_edr::watchdog
