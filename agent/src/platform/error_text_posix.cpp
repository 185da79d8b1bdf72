// The POSIX side of the error texts.
#include <cstring>
#include <string>

#include "platform/error_text.hpp"

namespace corvast_edr::platform {

std::string error_text(int code) {
  char buffer[256] = {};
  // The GNU strerror_r returns its text, which may or may not live in `buffer`.
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace corvast_edr::platform
