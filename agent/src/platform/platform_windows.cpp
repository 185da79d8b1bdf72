// The Windows side of the platform layer.
#include <windows.h>
// After windows.h, which they need.
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <memory>

#include "corvast_edr/error.hpp"
#include "platform/handle_windows.hpp"
#include "platform/platform.hpp"
#include "platform/text_windows.hpp"

namespace corvast_edr::platform {

namespace {

bool is_separator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

// The classic limit of the file calls, less the 12 that CreateDirectoryW keeps for an 8.3 name.
constexpr std::size_t kShortPath = MAX_PATH - 12;

}  // namespace

bool is_absolute(std::wstring_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return path.size() >= 3 && path[1] == L':' && is_separator(path[2]) &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

Result<std::wstring> full_path(std::wstring_view path) {
  // The call takes a NUL-terminated text, and would end a text with a NUL in it early.
  const std::wstring given(path);
  // An empty path, or one holding a NUL, fails with ERROR_INVALID_NAME before the system is asked.
  if (given.empty() || given.find(L'\0') != std::wstring::npos)
    return std::unexpected(AgentError::io(ERROR_INVALID_NAME));
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (size == 0) return std::unexpected(AgentError::io(static_cast<int>(::GetLastError())));
    // Too small, it asks for the room the path needs with its NUL; else it gives the length.
    if (size < out.size()) {
      out.resize(size);
      return out;
    }
    // The size asked for includes the NUL, so the second pass fits: a 299-unit path returns 300
    // against the 260-unit buffer, the buffer grows to 300, and the next call returns 299.
    out.resize(size);
  }
}

std::wstring system_path(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  // A path already in `\\?\` form, or one that is absolute and under kShortPath (248 units), is
  // used as it stands without a system call.
  if (given.starts_with(L"\\\\?\\") || (given.size() < kShortPath && is_absolute(given)))
    return given;
  const auto full = full_path(given);
  // When the full path cannot be made, is still short, or is a device or `\\?\` path, the caller's
  // text is kept.
  if (!full || full->size() < kShortPath || full->starts_with(L"\\\\.\\") ||
      full->starts_with(L"\\\\?\\"))
    return given;
  // A share keeps its server and share after the prefix: `\\server\share\f` becomes
  // `\\?\UNC\server\share\f`.
  if (full->starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full->substr(2);
  return L"\\\\?\\" + *full;
}

bool same_file_name(std::wstring_view a, std::wstring_view b) {
  // TRUE asks for an ordinal comparison that ignores case.
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::vector<std::wstring> file_names(const std::wstring& path) {
  const auto last = [](std::wstring_view whole) {
    const auto cut = whole.rfind(L'\\');
    return std::wstring(cut == std::wstring_view::npos ? whole : whole.substr(cut + 1));
  };
  std::vector<std::wstring> names{last(path)};
  for (auto resolve : {&::GetLongPathNameW, &::GetShortPathNameW}) {
    // Asked with no buffer, each call returns the room needed including the NUL; zero means it
    // failed, and that form is skipped.
    const DWORD room = resolve(path.c_str(), nullptr, 0);
    if (room == 0) continue;
    std::wstring resolved(room, L'\0');
    const DWORD size = resolve(path.c_str(), resolved.data(), room);
    // A size at or above the room means the name no longer fit, so it is skipped rather than taken
    // cut short.
    if (size == 0 || size >= room) continue;
    resolved.resize(size);
    auto name = last(resolved);
    // Names that are equal under same_file_name are kept once, so a form that differs from the
    // given one only in case adds nothing.
    if (std::none_of(names.begin(), names.end(),
                     [&](const auto& known) { return same_file_name(known, name); }))
      names.push_back(std::move(name));
  }
  return names;
}

PathStyle native_style() { return PathStyle::Windows; }

std::filesystem::path join(const std::filesystem::path& dir, std::string_view name) {
  std::wstring out = dir.native();
  // Joins in UTF-16 directly; `name` goes through wide, so ill-formed UTF-8 in it ends up as
  // U+FFFD.
  if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out.push_back(L'\\');
  out += wide(name);
  return std::filesystem::path(std::move(out));
}

std::string path_text(const std::filesystem::path& path) { return narrow(path.native()); }

std::filesystem::path from_text(std::string_view text) { return std::filesystem::path(wide(text)); }

std::optional<std::filesystem::path> home_dir() {
  PWSTR found = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &found);
  // Taking ownership before the check frees the string on every return, including the failing
  // ones; the path is copied out before that happens.
  const Handle<wchar_t*, &::CoTaskMemFree, nullptr> owned(found);
  if (FAILED(hr) || found == nullptr || *found == L'\0') return std::nullopt;
  return std::filesystem::path(std::wstring(found));
}

std::string_view hosts_file() { return kWindowsHostsFile; }

std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> pids;
  // A failed snapshot is INVALID_HANDLE_VALUE, which is why FileHandle holds it; a failure gives
  // an empty list.
  const FileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return pids;
  PROCESSENTRY32W entry{};
  // dwSize must be set before the first call.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    pids.push_back(entry.th32ProcessID);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

std::int64_t realtime_nanos() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  // 100-nanosecond steps since 1601-01-01.
  constexpr std::int64_t unix_epoch = 116'444'736'000'000'000;
  // Example: ticks equal to unix_epoch give 0, one tick later gives 100 ns, and times before 1970
  // come out negative.
  return (ticks - unix_epoch) * 100;
}

}  // namespace corvast_edr::platform
