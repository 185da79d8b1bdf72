#pragma once
// Small file operations on POSIX descriptors, with the system's error numbers kept.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvast_edr/error.hpp"

namespace corvast_edr::file_io {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the close's error.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Creates `dir` and every missing parent; an existing folder is no error.
Result<void> create_dir_all(const std::filesystem::path& dir);

// The whole file's bytes.
Result<std::string> read_all(const std::filesystem::path& path);

// The whole file's bytes, when it is a regular file of at most `limit` bytes (a whole number of
// MiB). The open never waits (a named pipe without a writer), and anything but a regular file
// is an error that says what it is.
Result<std::string> read_regular(const std::filesystem::path& path, std::size_t limit);

// None for a regular file; else the error that says what the file is instead (a folder is
// EISDIR's own text).
std::optional<AgentError> not_regular(unsigned mode);

// Writes every byte, going on after partial writes; stops at the first error.
Result<void> write_all(int fd, std::string_view bytes);

// Creates or truncates `path` and writes `bytes` into it.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvast_edr::file_io
