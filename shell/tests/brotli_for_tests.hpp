#pragma once
// Builds Brotli streams for test tables, as the program's build does for the real page.

#include <brotli/encode.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace varnek_shell::testing {

inline std::vector<std::uint8_t> brotli(std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

}  // namespace varnek_shell::testing
