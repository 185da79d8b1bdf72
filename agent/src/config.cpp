/*
 * Builds, writes and reads the agent's configuration record, and names the files kept in its data
 * folder. Config::load asks whether config.json exists. When it does not, load writes the defaults
 * through save. Otherwise load reads the bytes, checks that they are UTF-8 and hands the text to
 * parse_file_text, wrapping each failure with the file's path. save writes to_file_text's output
 * through platform::replace_file, so load and save share one file form. make_default takes the
 * hosts file, the home text and the path style as arguments, so the default list can be built for
 * any system.
 */
#include "corvast_edr/config.hpp"

#include "config_defaults.hpp"
#include "json_text.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "utf8.hpp"

namespace corvast_edr::config {

Config make_default(std::string_view hosts_file, const std::optional<std::string>& home,
                    platform::PathStyle style) {
  Config config;
  config.protected_paths.emplace_back(hosts_file);
  // Without a home folder the list holds only the hosts file; the .ssh entry is joined as text in
  // the given style and passed through utf8::lossy before it is stored.
  if (home)
    config.protected_paths.push_back(utf8::lossy(platform::join_text(*home, ".ssh", style)));
  config.process_telemetry = false;
  return config;
}

Config Config::default_() {
  const auto home = platform::home_dir();
  return make_default(platform::hosts_file(),
                      home ? std::optional(platform::path_text(*home)) : std::nullopt,
                      platform::native_style());
}

std::string to_file_text(const Config& config) {
  // Each entry goes on its own line, indented four spaces; an empty list is written as "[]" on the
  // key's line, and the text has no final line break.
  std::string out = "{\n  \"protected_paths\": ";
  if (config.protected_paths.empty()) {
    out += "[]";
  } else {
    out += '[';
    bool first = true;
    for (const auto& entry : config.protected_paths) {
      // The comma comes before the next entry's line break, so the last entry has none; the
      // reader's another_element refuses a comma right before the closer.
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

std::filesystem::path data_dir(const std::optional<std::filesystem::path>& home) {
  // With no home folder the result is /tmp/.corvast-edr.
  return platform::join(home ? *home : std::filesystem::path("/tmp"), ".corvast-edr");
}
std::filesystem::path data_dir() { return data_dir(platform::home_dir()); }

Result<void> prepare_data_dir(const std::filesystem::path& dir) {
  auto usable = platform::make_private_folder(dir);
  if (usable) return {};
  // The reason is copied before the move because context() consumes the error, so the outer
  // message itself carries it, e.g. "data folder X is not used: <reason>", above the original
  // chain.
  const std::string reason = usable.error().text();
  return std::unexpected(
      std::move(usable.error()).context("data folder " + display(dir) + " is not used: " + reason));
}

std::string display(const std::filesystem::path& path) { return platform::path_text(path); }

Result<Config> Config::load(const std::filesystem::path& dir) {
  const auto path = config_path(dir);
  // Only a file that is not there is made; any other failure (no right to look, a link that
  // loops, a failing disk) must not cost the user the list.
  auto present = platform::exists(path);
  if (!present)
    return std::unexpected(std::move(present.error()).context("failed to read " + display(path)));
  // The defaults are written first and only then returned; a failed save is passed on as it is,
  // since save adds its own path context to write errors.
  if (!*present) {
    Config defaults = Config::default_();
    if (auto saved = defaults.save(dir); !saved) return std::unexpected(std::move(saved.error()));
    return defaults;
  }
  auto bytes = platform::read_regular(path);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()).context("failed to read " + display(path)));
  // The whole file is checked before parsing, so bad bytes anywhere give this one message rather
  // than a token error.
  if (!utf8::is_valid(*bytes)) {
    return std::unexpected(AgentError::message("stream did not contain valid UTF-8")
                               .context("failed to read " + display(path)));
  }
  auto parsed = parse_file_text(*bytes);
  if (!parsed)
    return std::unexpected(std::move(parsed.error()).context("failed to parse " + display(path)));
  return parsed;
}

Result<void> Config::save(const std::filesystem::path& dir) const {
  // The folder must exist before replace_file writes into it; its error is returned without
  // context.
  if (auto made = platform::create_dir_all(dir); !made) return made;
  const auto path = config_path(dir);
  const std::string text = to_file_text(*this);
  if (auto written = platform::replace_file(dir, path, text); !written) {
    return std::unexpected(std::move(written.error()).context("failed to write " + display(path)));
  }
  return {};
}

}  // namespace corvast_edr::config
