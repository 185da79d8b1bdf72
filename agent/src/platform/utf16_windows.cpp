// UTF-8 and UTF-16 at the edge of the Windows calls.
#include "platform/utf16_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

#include "utf8.hpp"

namespace corvast_edr::platform {

namespace {

bool is_high(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  // Ill-formed input is made well-formed first, so that the system's choice of replacement
  // does not matter.
  const std::string valid = utf8::lossy(text);
  const int size = static_cast<int>(valid.size());
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(units, 0)), L'\0');
  if (units > 0) ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), size, out.data(), units);
  return out;
}

std::string narrow(std::wstring_view text) {
  // By hand: the system's conversion of an unpaired surrogate differs between versions.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    if (is_high(unit) && i + 1 < text.size() && is_low(text[i + 1])) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      utf8::append(out, cp);
      ++i;
    } else if (is_high(unit) || is_low(unit)) {
      out += utf8::kReplacement;
    } else {
      utf8::append(out, static_cast<char32_t>(unit));
    }
  }
  return out;
}

}  // namespace corvast_edr::platform
