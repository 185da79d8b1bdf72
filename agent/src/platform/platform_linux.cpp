// The Linux side of the platform layer.
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "platform/handle_posix.hpp"
#include "platform/platform.hpp"
#include "utf8.hpp"

namespace corvast_edr::platform {

PathStyle native_style() { return PathStyle::Posix; }

// Joins on the path's own bytes, so nothing goes through a conversion; only '/' is added.
std::filesystem::path join(const std::filesystem::path& dir, std::string_view name) {
  return std::filesystem::path(join_text(dir.native(), name, native_style()));
}

// Linux path bytes need not be UTF-8, so lossy makes the result valid text whatever the name
// holds.
std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::filesystem::path from_text(std::string_view text) { return std::filesystem::path(text); }

std::optional<std::filesystem::path> home_dir() {
  // A set, non-empty HOME wins even when it differs from the password entry; an empty one counts
  // as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // sysconf gives -1 when it has no bound, and the buffer then starts at 1024 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles from 1024 to 2048 and so on up to 1
    // MiB, after which ERANGE falls to the failure below.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

std::string_view hosts_file() { return kPosixHostsFile; }

std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> pids;
  const DirHandle proc(::opendir("/proc"));
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name(entry->d_name);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are wholly decimal and fit in 32 bits count, so entries such as "self" are
    // skipped.
    if (ec == std::errc() && end == name.data() + name.size() && !name.empty()) {
      pids.push_back(pid);
    }
  }
  // readdir gives no order, so the ids are sorted here.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::int64_t realtime_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace corvast_edr::platform
