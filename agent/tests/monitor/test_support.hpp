#pragma once
// Appends and a gate for the monitor tests; folders, waits and collectors come from the shared
// test support.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <varnek_test/support.hpp>

#include "monitor/watcher.hpp"

namespace corvast_edr::monitor::testing {

namespace fs = std::filesystem;

using varnek_test::Collector;
using varnek_test::TempDir;
using varnek_test::wait_for;

// Writes `text` to the end of `path`, creating the file when missing.
inline void append_file(const std::string& path, std::string_view text = "x") {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// Opens once; the test thread blocks the watcher until it calls open().
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    entered_cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool wait_entered(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return entered_cv_.wait_for(lock, deadline, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable entered_cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Watcher settings that hold the watcher's first read until the test opens `gate`.
inline WatcherSettings holding_first_read(const std::shared_ptr<Gate>& gate) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  WatcherSettings settings;
  settings.before_read = [gate, first] {
    if (first->exchange(false)) gate->wait();
  };
  return settings;
}

}  // namespace corvast_edr::monitor::testing
