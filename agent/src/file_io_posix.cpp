/*
 * Implements the descriptor-level file operations with open, read, write and mkdir, turning each
 * failing errno into an AgentError. Each open uses O_CLOEXEC and is held in a UniqueFd, so the
 * descriptor is closed on every return path. Reads and writes are retried after EINTR.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "file_io.hpp"

namespace corvast_edr::file_io {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the other's is taken; self-assignment is skipped, since
    // otherwise the object would close the descriptor it keeps.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<void> UniqueFd::close() {
  const int fd = release();
  // EINTR from close counts as success: the descriptor has already left this object, so it is
  // never closed again.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(AgentError::io(errno));
  return {};
}

namespace {

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  // ENOENT means a parent is missing, so parents are made first and mkdir is tried once more. For
  // a/b/c with only a present: mkdir(a/b/c) fails with ENOENT, the recursion makes a/b, then a/b/c
  // is made.
  if (err == ENOENT) {
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto made = create_dir_all(parent); !made) return made;
      if (::mkdir(dir.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Any other failure, EEXIST among them, is no error when a folder now stands at the path,
  // including one made meanwhile by another caller.
  if (is_dir(dir)) return {};
  return std::unexpected(AgentError::io(err));
}

namespace {

AgentError larger_than(std::size_t limit) {
  // limit >> 20 turns bytes into MiB; 4194304 gives 4.
  return AgentError::message("the file is larger than " + std::to_string(limit >> 20) + " MiB");
}

// Reads on past `limit` by one buffer at most, so that a file without end costs no more.
Result<std::string> read_to_end(const UniqueFd& fd,
                                std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AgentError::io(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return std::unexpected(larger_than(limit));
  }
  return bytes;
}

}  // namespace

Result<std::string> read_all(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(AgentError::io(errno));
  return read_to_end(fd);
}

std::optional<AgentError> not_regular(unsigned mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return AgentError::io(EISDIR);
  if (S_ISFIFO(mode)) return AgentError::message("not a regular file (a named pipe)");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return AgentError::message("not a regular file (a device)");
  if (S_ISSOCK(mode)) return AgentError::message("not a regular file (a socket)");
  return AgentError::message("not a regular file");
}

Result<std::string> read_regular(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(AgentError::io(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AgentError::io(errno));
  if (auto other = not_regular(st.st_mode)) return std::unexpected(std::move(*other));
  // The size is not trusted to be all (a file of /proc says 0); it only spares a long read.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return std::unexpected(larger_than(limit));
  return read_to_end(fd, limit);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AgentError::io(errno));
    }
    // A write that takes zero bytes while bytes remain would loop forever, so it ends the call.
    if (n == 0) return std::unexpected(AgentError::message("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(AgentError::io(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // The close is explicit so that its error is returned rather than lost in the destructor.
  return fd.close();
}

}  // namespace corvast_edr::file_io
