/*
 * Shared helpers for the generators: two functions turn text or bytes into C++ source, and two
 * read and write whole files. Each tool writes its output last, through write_file_atomically.
 */
#include "source_text.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace varnek_tools {

std::string cpp_string_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      char escaped[8];
      // Every escape has exactly three octal digits, the most an octal escape takes, so a
      // following digit stays its own character: NUL then '1' gives \0001.
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    }
  }
  out += '"';
  return out;
}

std::string cpp_byte_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 6 + bytes.size() / 16 * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each run of 16 bytes starts a new indented line, and an empty span yields only the closing
    // newline.
    if (i % 16 == 0) out += "\n    ";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x,", bytes[i]);
    out += hex;
  }
  out += '\n';
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reading stops at end of file, so only bad() marks a failure, and an empty file gives an empty
  // string.
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return data;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  auto temporary = path;
  // The temporary sits in the same folder as the target, so out.cpp becomes out.cpp.tmp.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot create " + temporary.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      // Cleanup ignores its own errors, so the write error is the one reported.
      std::filesystem::remove(temporary, ignored);
      return std::unexpected("cannot write " + temporary.string());
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected("cannot rename " + temporary.string() + " to " + path.string() + ": " +
                           error.message());
  }
  return {};
}

}  // namespace varnek_tools
