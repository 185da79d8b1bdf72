#pragma once
// The agent's configuration file and the paths of the data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvast_edr/error.hpp"

namespace corvast_edr::config {

struct Config {
  std::vector<std::string> protected_paths;
  bool process_telemetry = false;

  // The hosts file, then the .ssh folder in the home folder; telemetry off.
  static Config default_();
  // Creates config.json with the defaults when it is missing.
  static Result<Config> load(const std::filesystem::path& dir);
  // Creates the folder, then replaces config.json atomically.
  [[nodiscard]] Result<void> save(const std::filesystem::path& dir) const;

  bool operator==(const Config&) const = default;
};

// The exact bytes of config.json for a record.
std::string to_file_text(const Config& config);
// The strict reader of config.json; the error is the JSON error, without path context.
Result<Config> parse_file_text(std::string_view text);

std::filesystem::path config_path(const std::filesystem::path& dir);
std::filesystem::path log_path(const std::filesystem::path& dir);
std::filesystem::path pid_path(const std::filesystem::path& dir);
std::filesystem::path shutdown_marker_path(const std::filesystem::path& dir);
// The data folder of the agent and the program: the home folder, or "/tmp" when there is none,
// joined with ".corvast-edr".
std::filesystem::path data_dir();
std::filesystem::path data_dir(const std::optional<std::filesystem::path>& home);

// Makes the data folder when it is missing (for this user alone), and says whether it may be
// used: only a real folder, not a link, that this user owns and that neither group nor others
// may write into. Nothing may be read from or written into a folder that fails; the error
// names the folder and the reason.
Result<void> prepare_data_dir(const std::filesystem::path& dir);

// A path's text with every part that is not valid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace corvast_edr::config
