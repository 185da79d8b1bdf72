#pragma once
// What the back end's tests share: fresh data folders, file helpers, a wait with a deadline
// and an application handle that records what it is asked to send.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "corvast_edr/config.hpp"
#include "varnek_shell/app_handle.hpp"

namespace backend_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // A random name, made exclusively: create_directory says whether it was new.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = base / ("varnek-backend-" + std::to_string(random()) + "-" +
                               std::to_string(counter.fetch_add(1)));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = std::move(candidate);
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

// Polls `condition` until it holds or the deadline passes; the final answer is the condition's.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// One event as the recording handle saw it, with the event log as it stood at that moment.
struct SentEvent {
  std::string name;
  std::string payload;
  std::optional<std::string> log_when_sent;
};

class Recorder {
 public:
  explicit Recorder(std::filesystem::path log) : log_(std::move(log)) {}

  void record(std::string name, std::string payload) {
    SentEvent event{std::move(name), std::move(payload), read_file(log_)};
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path log_;
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
};

// The shell's handle, built with a recording sink instead of the shell's own.
inline varnek_shell::AppHandle recording_app(const std::shared_ptr<Recorder>& recorder) {
  return varnek_shell::AppHandle{[recorder](std::string name, std::string payload) {
    recorder->record(std::move(name), std::move(payload));
  }};
}

inline corvast_edr_gui::commands::AppState state_for(const std::filesystem::path& dir) {
  corvast_edr_gui::commands::AppState state;
  state.data_dir = dir;
  return state;
}

}  // namespace backend_test
