// The Windows side of the file operations.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/handle_windows.hpp"
#include "platform/platform.hpp"
#include "platform/text_windows.hpp"

namespace corvast_edr::platform {

namespace {

AgentError last_error() { return AgentError::io(static_cast<int>(::GetLastError())); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr))
      return std::unexpected(last_error());
    if (written == 0) return std::unexpected(AgentError::message("failed to write whole buffer"));
    bytes.remove_prefix(written);
  }
  return {};
}

AgentError larger_than(std::size_t limit) {
  return AgentError::message("the file is larger than " + std::to_string(limit >> 20) + " MiB");
}

// Reads on past `limit` by one buffer at most.
Result<std::string> read_to_end(HANDLE file, std::size_t limit = SIZE_MAX) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    bytes.append(buffer, got);
    if (bytes.size() > limit) return std::unexpected(larger_than(limit));
  }
  return bytes;
}

}  // namespace

Result<bool> exists(const std::filesystem::path& path) {
  if (::GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return std::unexpected(AgentError::io(static_cast<int>(err)));
}

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto identity = [](const std::filesystem::path& path) {
    std::optional<BY_HANDLE_FILE_INFORMATION> info;
    const auto file = FileHandle(::CreateFileW(system_path(path).c_str(), 0, kShareAll, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file && !::GetFileInformationByHandle(file.get(), &info.emplace())) info.reset();
    return info;
  };
  const auto first = identity(a);
  const auto second = identity(b);
  return first && second && first->dwVolumeSerialNumber == second->dwVolumeSerialNumber &&
         first->nFileIndexHigh == second->nFileIndexHigh &&
         first->nFileIndexLow == second->nFileIndexLow;
}

Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::CreateDirectoryW(system_path(dir).c_str(), nullptr)) return {};
  DWORD err = ::GetLastError();
  if (err == ERROR_PATH_NOT_FOUND) {
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto made = create_dir_all(parent); !made) return made;
      if (::CreateDirectoryW(system_path(dir).c_str(), nullptr)) return {};
      err = ::GetLastError();
    }
  }
  if (is_folder(dir)) return {};
  return std::unexpected(AgentError::io(static_cast<int>(err)));
}

// The folder's access list is not looked at: a profile's folders are the user's alone unless
// the user changed that. A link (a symbolic link or a junction) in the folder's place is refused,
// as seen on the folder itself, opened without following it.
Result<void> make_private_folder(const std::filesystem::path& dir) {
  if (auto made = create_dir_all(dir); !made) return made;
  const auto folder = FileHandle(::CreateFileW(
      system_path(dir).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder.get(), &info)) return std::unexpected(last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(AgentError::message("it is a link (a reparse point)"));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::unexpected(AgentError::io(ERROR_DIRECTORY));
  return {};
}

Result<std::string> read_all(const std::filesystem::path& path) {
  const auto file =
      FileHandle(::CreateFileW(system_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(last_error());
  return read_to_end(file.get());
}

Result<std::string> read_regular(const std::filesystem::path& path) {
  if (is_folder(path)) return std::unexpected(AgentError::io(ERROR_ACCESS_DENIED));
  const auto file =
      FileHandle(::CreateFileW(system_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(last_error());
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return std::unexpected(AgentError::message("not a regular file"));
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) &&
      static_cast<std::uint64_t>(size.QuadPart) > kMaxRegularRead)
    return std::unexpected(larger_than(kMaxRegularRead));
  return read_to_end(file.get(), kMaxRegularRead);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto file =
      FileHandle(::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(last_error());
  return write_all(file.get(), bytes);
}

void remove_file(const std::filesystem::path& path) { ::DeleteFileW(system_path(path).c_str()); }

namespace {

// Temporary files of saves that were killed half-way. One younger than a minute may belong to
// a save that is running now, and stays.
void remove_leftovers(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found{};
  const auto pattern = join(folder, ".config.json.*.tmp");
  const SearchHandle search(::FindFirstFileW(system_path(pattern).c_str(), &found));
  if (!search) return;
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  constexpr std::uint64_t minute = 60ull * 10'000'000;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!is_temporary_name(narrow(found.cFileName))) continue;
    // Written after now (the clock was set back since) counts as young, not as very old.
    if (ticks(found.ftLastWriteTime) + minute < ticks(now_time))
      ::DeleteFileW(system_path(join(folder, narrow(found.cFileName))).c_str());
  } while (::FindNextFileW(search.get(), &found));
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& dir, const std::filesystem::path& path,
                          std::string_view text) {
  if (is_folder(path)) return std::unexpected(AgentError::io(ERROR_ACCESS_DENIED));
  remove_leftovers(dir);
  std::filesystem::path temp;
  FileHandle file;
  for (int attempt = 0; !file; ++attempt) {
    temp = join(dir, temporary_name(current_pid()));
    file = FileHandle(::CreateFileW(system_path(temp).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && (::GetLastError() != ERROR_FILE_EXISTS || attempt == 100))
      return std::unexpected(last_error());
  }
  auto result = write_all(file.get(), text);
  if (result && !::FlushFileBuffers(file.get())) result = std::unexpected(last_error());
  file.reset();
  if (result && !::MoveFileExW(system_path(temp).c_str(), system_path(path).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    result = std::unexpected(last_error());
  }
  if (!result) ::DeleteFileW(system_path(temp).c_str());
  return result;
}

namespace {

// Where this thread's last append left the log: a log still at that size ends in our LF, so the
// torn-line check costs one query unless someone else wrote in between.
struct KnownEnd {
  DWORD volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  bool operator==(const KnownEnd&) const = default;
};
thread_local std::optional<KnownEnd> known_end;

std::optional<KnownEnd> end_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  const auto join = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  };
  return KnownEnd{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                  join(info.nFileSizeHigh, info.nFileSizeLow)};
}

// True when the log's last byte, at `end`, is there and is not an LF (a crash or a full disk tore
// the last line). The append handle may not read, so a second, shared one does.
bool ends_torn(const std::filesystem::path& path, const KnownEnd& end) {
  if (end.size == 0 || known_end == end) return false;
  const auto reader =
      FileHandle(::CreateFileW(system_path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!reader) return false;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(end.size - 1);
  at.OffsetHigh = static_cast<DWORD>((end.size - 1) >> 32);
  char last = '\n';
  DWORD got = 0;
  return ::ReadFile(reader.get(), &last, 1, &got, &at) && got == 1 && last != '\n';
}

}  // namespace

Result<void> append_line(const std::filesystem::path& path, std::string line) {
  // Append data only: every write lands at the end, whoever wrote since. Readers, writers and
  // deleters may share the file. The attributes give the size for the torn-line check.
  const auto file =
      FileHandle(::CreateFileW(system_path(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                               kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    known_end.reset();
    return std::unexpected(last_error());
  }
  auto end = end_of(file.get());
  if (end && ends_torn(path, *end)) line.insert(line.begin(), '\n');
  if (auto written = write_all(file.get(), line); !written) {
    known_end.reset();
    return written;
  }
  if (end) end->size += line.size();
  known_end = end;
  return {};
}

namespace {

// The handle's bytes go out unchanged: no text mode, so an LF stays an LF. A console gets the
// text as UTF-16, as a console shows Unicode only that way.
void print_to(DWORD which, std::string_view text) {
  const HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    const std::wstring units = wide(text);
    DWORD written = 0;
    ::WriteConsoleW(out, units.data(), static_cast<DWORD>(units.size()), &written, nullptr);
    return;
  }
  (void)write_all(out, text);
}

}  // namespace

void print_stdout(std::string_view text) { print_to(STD_OUTPUT_HANDLE, text); }

void print_stderr(std::string_view text) { print_to(STD_ERROR_HANDLE, text); }

}  // namespace corvast_edr::platform
