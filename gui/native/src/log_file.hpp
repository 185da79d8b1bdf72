#pragma once
// The log readers' file calls, one implementation per system: a UTF-8-safe open of the path and
// 64-bit offsets (a Windows `long` has 32 bits).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace corvast_edr_gui::log_file {

// The file opened for binary reading, or null.
std::FILE* open_for_reading(const std::filesystem::path& path);

// Moves to `offset` from the start; false on failure.
bool seek(std::FILE* file, std::uint64_t offset);

// Moves to the end and gives its offset.
std::optional<std::uint64_t> seek_end(std::FILE* file);

}  // namespace corvast_edr_gui::log_file
