#include "commands.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <span>
#include <thread>
#include <utility>

#include "corvast_edr/config.hpp"
#include "corvast_edr/corvast_edr.hpp"
#include "corvast_edr/monitor.hpp"
#include "corvast_edr/watchdog.hpp"
#include "event_log.hpp"

namespace corvast_edr_gui::commands {
namespace {

using corvast_edr::config::Config;

std::unexpected<std::string> failure(const corvast_edr::AgentError& error) {
  return std::unexpected(error.text());
}

// Deeper lines count as lines that do not parse: copying and writing a value recurse per level.
constexpr int kMaxDepth = 512;

// The line's value; discarded when it does not parse or nests deeper than kMaxDepth. The parser
// itself keeps its levels on the heap, so even a very deep line costs no stack here.
nlohmann::json parse_line(std::string_view line) {
  bool too_deep = false;
  auto value = nlohmann::json::parse(
      line,
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // `depth` counts the containers around this one: the outermost opens at 0.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxDepth)
          too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return value;
}

// Our texts are valid UTF-8 already; replacing rather than throwing keeps a reply a reply.
std::string dump(const auto& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string to_json_text(const StatusDto& status) {
  nlohmann::ordered_json object;
  object["running"] = status.running;
  object["protected_paths"] = status.protected_paths;
  object["process_telemetry"] = status.process_telemetry;
  object["event_count"] = status.event_count;
  object["data_dir"] = status.data_dir;
  return dump(object);
}

Answer<StatusDto> get_status(const AppState& state) {
  StatusDto status;
  if (corvast_edr::config::prepare_data_dir(state.data_dir)) {
    auto config = Config::load(state.data_dir);
    if (!config) return failure(config.error());
    status.protected_paths = std::move(config->protected_paths);
    status.process_telemetry = config->process_telemetry;
    status.event_count = event_log::count_lines(corvast_edr::config::log_path(state.data_dir));
  } else {
    // A folder that is not used reads as an empty one: the defaults, not written, and no events.
    status.protected_paths = Config::default_().protected_paths;
  }
  status.running = state.running_flag->load(std::memory_order_acquire);
  status.data_dir = corvast_edr::config::display(state.data_dir);
  return status;
}

Answer<> add_protected_path(const AppState& state, const std::string& path) {
  if (auto usable = corvast_edr::config::prepare_data_dir(state.data_dir); !usable)
    return failure(usable.error());
  auto config = Config::load(state.data_dir);
  if (!config) return failure(config.error());
  auto& paths = config->protected_paths;
  if (std::ranges::find(paths, path) != paths.end()) return {};
  paths.push_back(path);
  if (auto saved = config->save(state.data_dir); !saved) return failure(saved.error());
  return {};
}

Answer<> remove_protected_path(const AppState& state, const std::string& path) {
  if (auto usable = corvast_edr::config::prepare_data_dir(state.data_dir); !usable)
    return failure(usable.error());
  auto config = Config::load(state.data_dir);
  if (!config) return failure(config.error());
  std::erase(config->protected_paths, path);
  if (auto saved = config->save(state.data_dir); !saved) return failure(saved.error());
  return {};
}

Answer<> start_monitoring(const varnek_shell::AppHandle& app, AppState& state) {
  // Test and set are separate: commands run one at a time on the UI thread.
  if (state.running_flag->load(std::memory_order_acquire)) return {};
  if (auto usable = corvast_edr::config::prepare_data_dir(state.data_dir); !usable)
    return failure(usable.error());
  auto config = Config::load(state.data_dir);
  if (!config) return failure(config.error());
  if (auto pid = corvast_edr::watchdog::write_pid_file(state.data_dir); !pid) {
    return failure(pid.error());
  }
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto running_flag = std::make_shared<std::atomic<bool>>(true);
  try {
    std::thread(monitor_task, app, state.data_dir, std::move(config->protected_paths), stop_flag,
                running_flag)
        .detach();
  } catch (const std::exception& error) {
    return std::unexpected(std::string("failed to start the monitoring task: ") + error.what());
  }
  state.stop_flag = std::move(stop_flag);
  state.running_flag = std::move(running_flag);
  return {};
}

void stop_monitoring(AppState& state) {
  state.stop_flag->store(true, std::memory_order_release);
  state.running_flag->store(false, std::memory_order_release);
  if (corvast_edr::config::prepare_data_dir(state.data_dir))
    corvast_edr::watchdog::mark_clean_shutdown(state.data_dir);
}

nlohmann::json::array_t get_recent_events(const AppState& state, std::uint64_t limit) {
  nlohmann::json::array_t events;
  if (!corvast_edr::config::prepare_data_dir(state.data_dir)) return events;
  event_log::visit_last_lines(corvast_edr::config::log_path(state.data_dir), limit,
                              [&events](std::string_view line) {
                                // Torn writes, foreign text, bytes that are not UTF-8 and lines
                                // nested too deeply all fail here, one line only.
                                auto value = parse_line(line);
                                if (!value.is_discarded()) events.push_back(std::move(value));
                              });
  return events;
}

void monitor_task(varnek_shell::AppHandle app, std::filesystem::path data_dir,
                  std::vector<std::string> protected_paths,
                  std::shared_ptr<std::atomic<bool>> stop_flag,
                  std::shared_ptr<std::atomic<bool>> running_flag) {
  auto result = corvast_edr::monitor::watch_paths_batched(
      protected_paths, std::move(stop_flag),
      [app = std::move(app), dir = data_dir](std::span<corvast_edr::telemetry::EventData> events) {
        on_file_events(app, dir, events);
      },
      corvast_edr::config::log_path(data_dir));
  if (!result) {
    const std::string line = "monitor loop exited with error: " + result.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // Only this run's flag: a newer run has a flag of its own.
  running_flag->store(false, std::memory_order_release);
}

void on_file_event(const varnek_shell::AppHandle& app, const std::filesystem::path& data_dir,
                   corvast_edr::telemetry::EventData event) {
  on_file_events(app, data_dir, std::span(&event, 1));
}

void on_file_events(const varnek_shell::AppHandle& app, const std::filesystem::path& data_dir,
                    std::span<const corvast_edr::telemetry::EventData> events) {
  // Serialised once: each payload is its line of the log, less the LF.
  const std::string lines = corvast_edr::telemetry::to_json_lines(events);
  corvast_edr::emit_lines(data_dir, lines);
  for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
    app.emit(kEventName, lines.substr(at, end - at));
  }
}

}  // namespace corvast_edr_gui::commands
