#pragma once
// Owners of POSIX descriptors, for the POSIX files of the platform layer and the inotify watcher.

#include <unistd.h>

#include <cerrno>

#include "corvast_edr/error.hpp"

namespace corvast_edr::platform {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close's error.
  Result<void> close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
      return std::unexpected(AgentError::io(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace corvast_edr::platform
