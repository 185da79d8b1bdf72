#pragma once
// What the tests of every part share: fresh temporary folders, whole-file reads and writes, a
// wait with a deadline, and a list of records filled from other threads. Only the standard
// library, so that the cross-built tests take it too; the private home is in home.hpp.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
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
  // `prefix` starts the folder's name; a path, so that a test can ask for a name beyond ASCII
  // on Windows too.
  explicit TempDir(const std::filesystem::path& prefix = "varnek-test") {
    // A random name, made exclusively: create_directory says whether it was new.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto name = prefix;
      name += "-" + std::to_string(random()) + "-" + std::to_string(counter.fetch_add(1));
      auto candidate = base / name;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = std::move(candidate);
        return;
      }
      if (ec) break;  // not a name taken: nothing will be made there
    }
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists),
                            "cannot make a folder in " + base.string());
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
