#pragma once
// Fresh temporary folders, file helpers and waits with a deadline for the monitor tests.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace monitor_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "varnek-monitor-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category());
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.native(); }
  [[nodiscard]] std::string operator/(std::string_view rel) const {
    return path_.native() + "/" + std::string(rel);
  }

 private:
  fs::path path_;
};

// Writes `text` to the end of `path`, creating the file when missing.
inline void append_file(const std::string& path, std::string_view text = "x") {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// Polls `condition` until it holds or the deadline passes; the result of the last poll.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A list filled from another thread and read under its lock.
template <class T>
class Collected {
 public:
  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Tests `condition` on the list in place, under the lock, until it holds or the deadline
  // passes.
  bool wait_until(const std::function<bool(const std::vector<T>&)>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_for(
        [&] {
          std::lock_guard lock(mutex_);
          return condition(items_);
        },
        deadline);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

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

}  // namespace monitor_test
