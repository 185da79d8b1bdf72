#pragma once
// What the back end's tests share beyond the common support: configuration and log files in
// a data folder, and an application handle that records what it is asked to send.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <varnek_test/support.hpp>
#include <vector>

#include "commands.hpp"
#include "corvast_edr/config.hpp"
#include "varnek_shell/app_handle.hpp"

namespace corvast_edr_gui::testing {

using varnek_test::read_file;
using varnek_test::TempDir;
using varnek_test::wait_for;
using varnek_test::write_file;

inline void write_config(const std::filesystem::path& dir, std::vector<std::string> paths,
                         bool telemetry = false) {
  corvast_edr::config::Config config;
  config.protected_paths = std::move(paths);
  config.process_telemetry = telemetry;
  write_file(corvast_edr::config::config_path(dir), corvast_edr::config::to_file_text(config));
}

inline void write_log(const std::filesystem::path& dir, std::string_view bytes) {
  write_file(corvast_edr::config::log_path(dir), bytes);
}

// One event as the recording handle saw it, with the event log as it stood at that moment.
struct SentEvent {
  std::string name;
  std::string payload;
  std::string log_when_sent;
};

using Recorder = varnek_test::Collector<SentEvent>;

// The shell's handle, built with a recording sink instead of the shell's own; each event is
// kept with the content of `log` when it was sent.
inline varnek_shell::AppHandle recording_app(const std::shared_ptr<Recorder>& recorder,
                                             std::filesystem::path log) {
  return varnek_shell::AppHandle{[recorder, log](std::string name, std::string payload) {
    recorder->push(SentEvent{std::move(name), std::move(payload), read_file(log)});
  }};
}

inline corvast_edr_gui::commands::AppState state_for(const std::filesystem::path& dir) {
  corvast_edr_gui::commands::AppState state;
  state.data_dir = dir;
  return state;
}

}  // namespace corvast_edr_gui::testing
