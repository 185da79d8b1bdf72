// Feeds arbitrary bytes to the strict config.json reader. Whatever it accepts must come back
// unchanged through the writer and the reader again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvast_edr/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvast_edr::config::parse_file_text(text);
  if (!parsed) {
    if (parsed.error().chain.size() != 1 || parsed.error().text().empty()) std::abort();
    return 0;
  }
  const auto written = corvast_edr::config::to_file_text(*parsed);
  const auto again = corvast_edr::config::parse_file_text(written);
  if (!again || *again != *parsed) std::abort();
  if (corvast_edr::config::to_file_text(*again) != written) std::abort();
  return 0;
}
