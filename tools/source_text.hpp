#pragma once
// Small pieces shared by the build-time generators: C++ literals and an all-or-nothing write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace varnek_tools {

template <typename T>
using Result = std::expected<T, std::string>;

// A C++ string literal (with quotes) holding exactly `text`; every byte outside printable
// ASCII, and the quote, back-slash and '?' (trigraphs), is written as an octal escape.
std::string cpp_string_literal(std::string_view text);

// The bytes as a brace-less, comma-separated list of hex literals, 16 to a line.
std::string cpp_byte_list(std::span<const std::uint8_t> bytes);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `text` to a temporary file beside `path` and renames it over `path`, so a failed
// run never leaves a half-written source behind.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace varnek_tools
