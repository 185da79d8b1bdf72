#include "corvast_edr/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include "config_defaults.hpp"
#include "file_io.hpp"
#include "json_text.hpp"
#include "platform/platform.hpp"
#include "utf8.hpp"

namespace corvast_edr::config {

Config make_default(std::string_view hosts_file, const std::optional<std::string>& home,
                    platform::PathStyle style) {
  Config config;
  config.protected_paths.emplace_back(hosts_file);
  if (home)
    config.protected_paths.push_back(utf8::lossy(platform::join_text(*home, ".ssh", style)));
  config.process_telemetry = false;
  return config;
}

Config Config::default_() {
  const auto home = platform::home_dir();
  return make_default(platform::hosts_file(), home ? std::optional(home->native()) : std::nullopt,
                      platform::native_style());
}

std::string to_file_text(const Config& config) {
  std::string out = "{\n  \"protected_paths\": ";
  if (config.protected_paths.empty()) {
    out += "[]";
  } else {
    out += '[';
    bool first = true;
    for (const auto& entry : config.protected_paths) {
      if (!first) out += ',';
      first = false;
      out += "\n    ";
      json_text::append_string(out, entry);
    }
    out += "\n  ]";
  }
  out += ",\n  \"process_telemetry\": ";
  out += config.process_telemetry ? "true" : "false";
  out += "\n}";
  return out;
}

std::filesystem::path config_path(const std::filesystem::path& dir) {
  return platform::join(dir, "config.json");
}
std::filesystem::path log_path(const std::filesystem::path& dir) {
  return platform::join(dir, "events.jsonl");
}
std::filesystem::path pid_path(const std::filesystem::path& dir) {
  return platform::join(dir, "agent.pid");
}
std::filesystem::path shutdown_marker_path(const std::filesystem::path& dir) {
  return platform::join(dir, "clean_shutdown");
}

std::filesystem::path data_dir() {
  const auto home = platform::home_dir();
  return platform::join(home ? *home : std::filesystem::path("."), ".corvast-edr");
}

std::string display(const std::filesystem::path& path) { return platform::path_text(path); }

Result<Config> Config::load(const std::filesystem::path& dir) {
  const auto path = config_path(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there is made; any other failure (no right to look, a link that
    // loops, a failing disk) must not cost the user the list.
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      return std::unexpected(AgentError::io(err).context("failed to read " + display(path)));
    }
    Config defaults = Config::default_();
    if (auto saved = defaults.save(dir); !saved) return std::unexpected(std::move(saved.error()));
    return defaults;
  }
  auto bytes = file_io::read_regular(path);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()).context("failed to read " + display(path)));
  if (!utf8::is_valid(*bytes)) {
    return std::unexpected(AgentError::message("stream did not contain valid UTF-8")
                               .context("failed to read " + display(path)));
  }
  auto parsed = parse_file_text(*bytes);
  if (!parsed)
    return std::unexpected(std::move(parsed.error()).context("failed to parse " + display(path)));
  return parsed;
}

namespace {

constexpr std::string_view kTempPrefix = ".config.json.";
constexpr std::string_view kTempSuffix = ".tmp";

// ".config.json.<digits>.<digits>.tmp": the names that saves give their temporary files.
bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const auto digits = [](std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

// Temporary files of saves that were killed half-way. One younger than a minute may belong to
// a save that is running now, and stays.
void remove_leftovers(const std::filesystem::path& folder) {
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator entry(folder, ec), end; !ec && entry != end;
       entry.increment(ec)) {
    const auto& path = entry->path();
    if (!is_temporary_name(path.filename().native())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - modified > std::chrono::minutes(1)) ::unlink(path.c_str());
  }
}

// A fresh name, unlikely to have been used by any earlier process with this id.
std::uint64_t next_temporary_number() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  // splitmix64 of seed + counter: distinct for every call, scattered over the whole range.
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (counter.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A new file in `folder`, made exclusively: a name that is taken (a leftover) is passed over.
Result<std::pair<file_io::UniqueFd, std::filesystem::path>> create_temporary(
    const std::filesystem::path& folder) {
  for (int attempt = 0;; ++attempt) {
    auto temp = platform::join(
        folder, std::string(kTempPrefix) + std::to_string(platform::current_pid()) + "." +
                    std::to_string(next_temporary_number()) + std::string(kTempSuffix));
    file_io::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) return std::pair{std::move(fd), std::move(temp)};
    if (errno != EEXIST || attempt == 100) return std::unexpected(AgentError::io(errno));
  }
}

// Writes `text` over the regular file `path` from its start, and cuts what is left.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view text) {
  file_io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(AgentError::io(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AgentError::io(errno));
  if (auto other = file_io::not_regular(st.st_mode)) return std::unexpected(std::move(*other));
  if (auto written = file_io::write_all(fd.get(), text); !written) return written;
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
    return std::unexpected(AgentError::io(errno));
  return fd.close();
}

// Writes `text` into a fresh file next to `target` and renames it over `target`, so that a
// reader, or a failure half-way, only ever sees the old file or the new one. The save succeeds
// exactly when writing the file in place would: a file that this process may not write is
// refused, and a folder that takes no new file gets the file written in place.
Result<void> replace_atomically(const std::filesystem::path& dir, const std::filesystem::path& link,
                                std::string_view text) {
  // A config.json that is a symbolic link is written through, as an in-place write would:
  // the new file replaces the link's final target, in that target's folder.
  std::filesystem::path target = link;
  std::filesystem::path folder = dir;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) break;
    const auto next = std::filesystem::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
    folder = target.parent_path();
  }

  // The file as it is: only a regular file that this process may write is replaced.
  struct stat old {};
  bool exists = false;
  if (::stat(target.c_str(), &old) == 0) {
    if (auto other = file_io::not_regular(old.st_mode)) return std::unexpected(std::move(*other));
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
      return std::unexpected(AgentError::io(errno));
    exists = true;
  } else if (errno != ENOENT) {
    return std::unexpected(AgentError::io(errno));
  }

  remove_leftovers(folder);
  auto made = create_temporary(folder);
  if (!made) {
    if (exists) return write_in_place(target, text);
    return std::unexpected(std::move(made.error()));
  }
  auto& [fd, temp] = *made;
  if (exists) {
    // Keep the owner (which only root can give away) and then the mode the user gave the file;
    // the change of owner clears set-id bits, so the mode comes second.
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    (void)::fchmod(fd.get(), old.st_mode & 07777);
  }
  auto result = file_io::write_all(fd.get(), text);
  if (result && ::fsync(fd.get()) != 0) result = std::unexpected(AgentError::io(errno));
  if (result) result = fd.close();
  if (result && ::rename(temp.c_str(), target.c_str()) != 0) {
    result = std::unexpected(AgentError::io(errno));
  }
  if (!result) {
    (void)fd.close();
    ::unlink(temp.c_str());
  }
  return result;
}

}  // namespace

Result<void> Config::save(const std::filesystem::path& dir) const {
  if (auto made = file_io::create_dir_all(dir); !made) return made;
  const auto path = config_path(dir);
  const std::string text = to_file_text(*this);
  if (auto written = replace_atomically(dir, path, text); !written) {
    return std::unexpected(std::move(written.error()).context("failed to write " + display(path)));
  }
  return {};
}

}  // namespace corvast_edr::config
