// The platform functions that are plain text work, the same on every system.
#include "platform/platform.hpp"
#include "utf8.hpp"

namespace corvast_edr::platform {

std::string join_text(std::string_view dir, std::string_view name, PathStyle style) {
  std::string out(dir);
  const bool ends_in_separator =
      !dir.empty() && (dir.back() == '/' || (style == PathStyle::Windows && dir.back() == '\\'));
  if (!dir.empty() && !ends_in_separator) out.push_back(style == PathStyle::Windows ? '\\' : '/');
  out.append(name);
  return out;
}

std::filesystem::path join(const std::filesystem::path& dir, std::string_view name) {
  return std::filesystem::path(join_text(dir.native(), name, native_style()));
}

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

}  // namespace corvast_edr::platform
