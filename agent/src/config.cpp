#include "corvast_edr/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "file_io.hpp"
#include "json_text.hpp"
#include "platform/platform.hpp"
#include "utf8.hpp"

namespace corvast_edr::config {

Config Config::default_() {
  Config config;
  config.protected_paths.emplace_back(platform::hosts_file());
  if (const auto home = platform::home_dir()) {
    config.protected_paths.push_back(platform::path_text(platform::join(*home, ".ssh")));
  }
  config.process_telemetry = false;
  return config;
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
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("failed to read " + display(path)));
  if (!utf8::is_valid(*bytes)) {
    return std::unexpected(AgentError::message("stream did not contain valid UTF-8")
                               .context("failed to read " + display(path)));
  }
  auto parsed = parse_file_text(*bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("failed to parse " + display(path)));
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
Result<void> replace_atomically(const std::filesystem::path& dir, const std::filesystem::path& target,
                                std::string_view text) {
  const auto temp = temporary_path(dir);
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
