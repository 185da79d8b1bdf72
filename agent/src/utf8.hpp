#pragma once
// UTF-8 checks and the lossy conversion of arbitrary bytes into text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvast_edr::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// `bytes` as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD.
std::string lossy(std::string_view bytes);

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes taken
};

// Decodes the code point at the start of `bytes`; empty when the sequence there is ill-formed
// (or `bytes` is empty).
std::optional<Decoded> decode(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (which must not be a surrogate).
void append(std::string& out, char32_t code_point);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace corvast_edr::utf8
