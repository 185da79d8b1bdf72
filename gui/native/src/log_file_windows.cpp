#include <stdio.h>

#include "log_file.hpp"

namespace corvast_edr_gui::log_file {

std::FILE* open_for_reading(const std::filesystem::path& path) {
  // The wide path: a narrow one would go through the ANSI code page.
  return ::_wfopen(path.c_str(), L"rb");
}

bool seek(std::FILE* file, std::uint64_t offset) {
  return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::optional<std::uint64_t> seek_end(std::FILE* file) {
  if (::_fseeki64(file, 0, SEEK_END) != 0) return std::nullopt;
  const __int64 size = ::_ftelli64(file);
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace corvast_edr_gui::log_file
