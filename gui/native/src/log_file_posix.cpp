/*
 * Opens log files with fopen and seeks with fseeko and ftello, whose off_t offsets reach positions
 * beyond a 32-bit long.
 */
#include <stdio.h>

#include "log_file.hpp"

namespace corvast_edr_gui::log_file {

std::FILE* open_for_reading(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "rb");
}

bool seek(std::FILE* file, std::uint64_t offset) {
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::optional<std::uint64_t> seek_end(std::FILE* file) {
  if (::fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
  const off_t size = ::ftello(file);
  // A negative offset from ftello is its failure.
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace corvast_edr_gui::log_file
