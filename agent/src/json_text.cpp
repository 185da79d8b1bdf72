/*
 * Writes text as a quoted JSON string after replacing ill-formed UTF-8; only the quote, the
 * backslash and bytes below 0x20 are escaped.
 */
#include "json_text.hpp"

#include "utf8.hpp"

namespace corvast_edr::json_text {

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Valid input is used as is, with no copy; otherwise text is pointed at the repaired copy, which
  // lives until the function returns.
  const std::string repaired = utf8::is_valid(text) ? std::string() : utf8::lossy(text);
  if (!repaired.empty()) text = repaired;
  out.push_back('"');
  // Runs of characters that need no escape go in whole; only the others are looked at one by one.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

}  // namespace corvast_edr::json_text
