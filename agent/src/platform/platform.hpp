#pragma once
// What the agent core needs from the operating system: the home folder, path text, the hosts
// file, the process table, the clock and the process id. One implementation per system, picked
// by the build.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvast_edr/home.hpp"

namespace corvast_edr::platform {

enum class PathStyle { Posix, Windows };

// The style of this system's paths.
PathStyle native_style();

// `dir` + separator + `name`; no separator when `dir` is empty or already ends in one (on
// Windows a backslash or a slash counts, the backslash is added).
std::string join_text(std::string_view dir, std::string_view name, PathStyle style);
// The same join on this system's paths.
std::filesystem::path join(const std::filesystem::path& dir, std::string_view name);

// A path's bytes as UTF-8 text, every ill-formed part replaced by U+FFFD (on Windows: every
// unpaired surrogate).
std::string path_text(const std::filesystem::path& path);

// The path that UTF-8 `text` names: on POSIX its bytes unchanged, on Windows the text as UTF-16
// (a std::string would otherwise go through the ANSI code page).
std::filesystem::path from_text(std::string_view text);

inline constexpr std::string_view kWindowsHostsFile = "C:\\Windows\\System32\\drivers\\etc\\hosts";
inline constexpr std::string_view kPosixHostsFile = "/etc/hosts";
// The hosts file of this system.
std::string_view hosts_file();

// The ids of the running processes, sorted.
std::vector<std::uint32_t> process_ids();

std::uint32_t current_pid();

// The realtime clock as nanoseconds since the Unix epoch.
std::int64_t realtime_nanos();

}  // namespace corvast_edr::platform
