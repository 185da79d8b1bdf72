// The Windows side of the platform layer.
#include <windows.h>
// After windows.h, which they need.
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <memory>

#include "platform/platform.hpp"
#include "platform/text_windows.hpp"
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

PathStyle native_style() { return PathStyle::Windows; }

std::filesystem::path join(const std::filesystem::path& dir, std::string_view name) {
  std::wstring out = dir.native();
  if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out.push_back(L'\\');
  out += wide(name);
  return std::filesystem::path(std::move(out));
}

std::string path_text(const std::filesystem::path& path) { return narrow(path.native()); }

std::filesystem::path from_text(std::string_view text) { return std::filesystem::path(wide(text)); }

std::optional<std::filesystem::path> home_dir() {
  PWSTR found = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &found);
  const std::unique_ptr<wchar_t, void (*)(void*)> owned(found, &::CoTaskMemFree);
  if (FAILED(hr) || found == nullptr || *found == L'\0') return std::nullopt;
  return std::filesystem::path(std::wstring(found));
}

std::string_view hosts_file() { return kWindowsHostsFile; }

std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> pids;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  const std::unique_ptr<void, BOOL (*)(HANDLE)> owned(snapshot, &::CloseHandle);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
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
  return (ticks - unix_epoch) * 100;
}

}  // namespace corvast_edr::platform
