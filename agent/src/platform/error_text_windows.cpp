// The Windows side of the error texts.
#include <windows.h>

#include <string>

#include "platform/error_text.hpp"
#include "platform/handle.hpp"
#include "platform/utf16_windows.hpp"

namespace corvast_edr::platform {

std::string error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // Taking ownership before the size check lets LocalFree release the buffer that FormatMessageW
  // allocated on every return.
  const Handle<wchar_t*, &::LocalFree, nullptr> owned_text(buffer);
  // A code the system has no text for comes back as its number, as in "Unknown error 42" for code
  // 42.
  if (size == 0 || buffer == nullptr) return "Unknown error " + std::to_string(code);
  // `size` counts wide characters without the terminator, so the view holds just the message.
  std::string text = narrow(std::wstring_view(buffer, size));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace corvast_edr::platform
