#include "corvast_edr/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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
    Config defaults = Config::default_();
    if (auto saved = defaults.save(dir); !saved) return std::unexpected(std::move(saved.error()));
    return defaults;
  }
  auto bytes = file_io::read_all(path);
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

// A name in the data folder that no other save in this or another process picks at once.
std::filesystem::path temporary_path(const std::filesystem::path& dir) {
  static std::atomic<unsigned> counter{0};
  return platform::join(dir, ".config.json." + std::to_string(platform::current_pid()) + "." +
                                 std::to_string(counter.fetch_add(1)) + ".tmp");
}

// Writes `text` into a fresh file next to `target` and renames it over `target`, so that a
// reader, or a failure half-way, only ever sees the old file or the new one.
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
  const auto temp = temporary_path(folder);
  file_io::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(AgentError::io(errno));
  // Keep the permissions that the user gave the old file.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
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
