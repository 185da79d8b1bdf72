#pragma once
// The application's state and the six commands of the page, with the monitoring task and its
// bridge from the monitor loop to the event log and the page.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "corvast_edr/telemetry.hpp"
#include "varnek_shell/app_handle.hpp"

namespace corvast_edr_gui::commands {

// Created once at start-up; only the UI thread touches the record itself. A monitoring run
// holds references of its own to the two flags it was started with.
//
// Each run gets a fresh pair of flags. A run that was told to stop keeps its own stop flag set
// even when a new run starts before its loop looks, and when it ends it can only clear its own
// running flag, never that of a newer run. So read the flags through this record every time;
// a pointer kept from before a start belongs to an older run.
struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<std::atomic<bool>> running_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
};

struct StatusDto {
  bool running = false;
  std::vector<std::string> protected_paths;
  bool process_telemetry = false;
  std::uint64_t event_count = 0;
  std::string data_dir;

  bool operator==(const StatusDto&) const = default;
};

// A command's failure is the agent core's error as its outermost message.
template <class T = void>
using Answer = std::expected<T, std::string>;

// The name of the event that carries each new record to the page.
inline constexpr const char* kEventName = "edr-event";

// Compact, keys in the record's field order.
std::string to_json_text(const StatusDto& status);

// Every command makes the data folder when it is missing and checks it first
// (corvast_edr::config::prepare_data_dir), each time: a folder that fails is neither read nor
// written. The readers then answer as for an empty folder; the writers fail with the check's
// text, which names the folder and the reason.

// On a folder that fails: the default paths (not written), process telemetry off, no events.
Answer<StatusDto> get_status(const AppState& state);
Answer<> add_protected_path(const AppState& state, const std::string& path);
Answer<> remove_protected_path(const AppState& state, const std::string& path);

// Succeeds at once while a run is active; otherwise loads the configuration, writes the PID
// file and starts one detached monitor_task with a fresh pair of flags.
Answer<> start_monitoring(const varnek_shell::AppHandle& app, AppState& state);
// Asks the current run to stop, marks it stopped and writes the clean-shutdown marker (not into
// a folder that fails the check). Does not wait for the task.
void stop_monitoring(AppState& state);

// The last `limit` lines of the event log parsed as JSON, newest first; a line that does not
// parse is skipped but uses its place. Objects come back with their keys sorted. None on a
// folder that fails the check.
nlohmann::json::array_t get_recent_events(const AppState& state, std::uint64_t limit);

// One run of the monitor loop over `protected_paths`; clears `running_flag` when the loop ends.
void monitor_task(varnek_shell::AppHandle app, std::filesystem::path data_dir,
                  std::vector<std::string> protected_paths,
                  std::shared_ptr<std::atomic<bool>> stop_flag,
                  std::shared_ptr<std::atomic<bool>> running_flag);

// Appends the record to the event log, then sends its JSON line to the page as kEventName.
void on_file_event(const varnek_shell::AppHandle& app, const std::filesystem::path& data_dir,
                   corvast_edr::telemetry::EventData event);

// The same for records that are ready together: all of them appended to the log in one write
// first, then one kEventName each, in order, its payload the record's line of the log.
void on_file_events(const varnek_shell::AppHandle& app, const std::filesystem::path& data_dir,
                    std::span<const corvast_edr::telemetry::EventData> events);

}  // namespace corvast_edr_gui::commands
