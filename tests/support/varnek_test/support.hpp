#pragma once
// What the tests of every part share: fresh temporary folders, whole-file reads and writes, a
// wait with a deadline, a private home folder, and a list of records filled from other threads.
// Only the standard library and POSIX: every test target can take it.

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace varnek_test {

// A fresh, empty folder under the system's temporary folder, removed with everything in it.
// When none can be made it throws: an empty path would be the working folder, and the test
// would write there.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "varnek-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may have taken the owner's rights away to see a failure.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const {
    return path_ / name;
  }

  // Writes a file below the folder, creating its parents; its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's content with `bytes`, creating the file and its missing parents.
inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ignored;  // a parent that cannot be made shows as the write's failure
  std::filesystem::create_directories(file.parent_path(), ignored);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                            std::string_view bytes) const {
  const auto file = path_ / relative;
  write_file(file, bytes);
  return file;
}

// Polls `condition` every `interval` until it holds or `deadline` has passed; the final answer
// is the condition's own, asked once more at the deadline.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10),
                     std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);  // a polling interval, not a wait for an outcome
  }
  return condition();
}

// Makes `home` this process's home folder: HOME and the XDG folders, at their usual places
// below it.
inline void use_as_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  // The web view's helper processes may outlive a test by a moment; keep them from writing a
  // shader cache into a home folder that is being removed.
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

// A fresh temporary folder made this process's home (see `use_as_home`), removed at the end.
class PrivateHome {
 public:
  PrivateHome() : dir_("varnek-home") { use_as_home(dir_.path()); }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Records filled from other threads and read under their lock.
template <class T>
class Collector {
 public:
  void push(T record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  [[nodiscard]] std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  [[nodiscard]] bool any_of(const std::function<bool(const T&)>& matches) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(records_, matches);
  }
  [[nodiscard]] std::size_t count_if(const std::function<bool(const T&)>& matches) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(records_, matches));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> records_;
};

}  // namespace varnek_test
