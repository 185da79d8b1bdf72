// The POSIX side of the file operations.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/handle_posix.hpp"
#include "platform/platform.hpp"

namespace corvast_edr::platform {

namespace {

// None for a regular file; else the error that says what the file is instead (a folder is
// EISDIR's own text).
std::optional<AgentError> not_regular(unsigned mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return AgentError::io(EISDIR);
  if (S_ISFIFO(mode)) return AgentError::message("not a regular file (a named pipe)");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return AgentError::message("not a regular file (a device)");
  if (S_ISSOCK(mode)) return AgentError::message("not a regular file (a socket)");
  return AgentError::message("not a regular file");
}

// Writes every byte, going on after partial writes; stops at the first error.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AgentError::io(errno));
    }
    if (n == 0) return std::unexpected(AgentError::message("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

AgentError larger_than(std::size_t limit) {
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

// Closes now and reports the close's error, which a write may only show there.
Result<void> close_checked(UniqueFd& fd) {
  const int raw = fd.release();
  if (raw >= 0 && ::close(raw) != 0 && errno != EINTR)
    return std::unexpected(AgentError::io(errno));
  return {};
}

}  // namespace

Result<bool> exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  return std::unexpected(AgentError::io(err));
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto made = create_dir_all(parent); !made) return made;
      if (::mkdir(dir.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  if (is_folder(dir)) return {};
  return std::unexpected(AgentError::io(err));
}

Result<void> make_private_folder(const std::filesystem::path& dir) {
  // A final slash would make the open below follow a link.
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (::mkdir(text.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return std::unexpected(AgentError::io(errno));
    if (auto made = create_dir_all(std::filesystem::path(text).parent_path()); !made) return made;
    if (::mkdir(text.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(AgentError::io(errno));
  }
  // The folder is judged as opened: judged by its path, it could be swapped between the look
  // and the use.
  const UniqueFd folder(
      ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!folder.valid()) {
    const int err = errno;
    // A link is refused by the open itself (ENOTDIR with O_DIRECTORY, else ELOOP); the look by
    // path only words the reason.
    struct stat seen {};
    if ((err == ENOTDIR || err == ELOOP) && ::lstat(text.c_str(), &seen) == 0 &&
        S_ISLNK(seen.st_mode))
      return std::unexpected(AgentError::message("it is a symbolic link"));
    return std::unexpected(AgentError::io(err));
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(AgentError::io(errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(AgentError::message("it belongs to user " + std::to_string(st.st_uid) +
                                               ", not to user " + std::to_string(::geteuid())));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(
        AgentError::message(std::string("group or others may write into it (mode ") + mode + ")"));
  }
  return {};
}

Result<std::string> read_all(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(AgentError::io(errno));
  return read_to_end(fd);
}

Result<std::string> read_regular(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(AgentError::io(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AgentError::io(errno));
  if (auto other = not_regular(st.st_mode)) return std::unexpected(std::move(*other));
  // The size is not trusted to be all (a file of /proc says 0); it only spares a long read.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxRegularRead)
    return std::unexpected(larger_than(kMaxRegularRead));
  return read_to_end(fd, kMaxRegularRead);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(AgentError::io(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return close_checked(fd);
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

namespace {

// Temporary files of saves that were killed half-way. One younger than a minute may belong to
// a save that is running now, and stays.
void remove_leftovers(const std::filesystem::path& folder) {
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator entry(folder, ec), end; !ec && entry != end;
       entry.increment(ec)) {
    const auto& path = entry->path();
    if (!is_temporary_name(path.filename().native())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - modified > std::chrono::minutes(1)) ::unlink(path.c_str());
  }
}

// A new file in `folder`, made exclusively: a name that is taken (a leftover) is passed over.
Result<std::pair<UniqueFd, std::filesystem::path>> create_temporary(
    const std::filesystem::path& folder) {
  for (int attempt = 0;; ++attempt) {
    auto temp = join(folder, temporary_name(current_pid()));
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) return std::pair{std::move(fd), std::move(temp)};
    if (errno != EEXIST || attempt == 100) return std::unexpected(AgentError::io(errno));
  }
}

// Writes `text` over the regular file `path` from its start, and cuts what is left.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(AgentError::io(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AgentError::io(errno));
  if (auto other = not_regular(st.st_mode)) return std::unexpected(std::move(*other));
  if (auto written = write_all(fd.get(), text); !written) return written;
  if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
    return std::unexpected(AgentError::io(errno));
  return close_checked(fd);
}

}  // namespace

// The save succeeds exactly when writing the file in place would: a file that this process may
// not write is refused, and a folder that takes no new file gets the file written in place.
Result<void> replace_file(const std::filesystem::path& dir, const std::filesystem::path& link,
                          std::string_view text) {
  // A config.json that is a symbolic link is written through, as an in-place write would:
  // the new file replaces the link's final target, in that target's folder.
  std::filesystem::path target = link;
  std::filesystem::path folder = dir;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) break;
    const auto next = std::filesystem::read_symlink(target, ec);
    if (ec) break;
    target = next.is_absolute() ? next : target.parent_path() / next;
    folder = target.parent_path();
  }

  // The file as it is: only a regular file that this process may write is replaced.
  struct stat old {};
  bool present = false;
  if (::stat(target.c_str(), &old) == 0) {
    if (auto other = not_regular(old.st_mode)) return std::unexpected(std::move(*other));
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
      return std::unexpected(AgentError::io(errno));
    present = true;
  } else if (errno != ENOENT) {
    return std::unexpected(AgentError::io(errno));
  }

  remove_leftovers(folder);
  auto made = create_temporary(folder);
  if (!made) {
    if (present) return write_in_place(target, text);
    return std::unexpected(std::move(made.error()));
  }
  auto& [fd, temp] = *made;
  if (present) {
    // Keep the owner (which only root can give away) and then the mode the user gave the file;
    // the change of owner clears set-id bits, so the mode comes second.
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    (void)::fchmod(fd.get(), old.st_mode & 07777);
  }
  auto result = write_all(fd.get(), text);
  if (result && ::fsync(fd.get()) != 0) result = std::unexpected(AgentError::io(errno));
  if (result) result = close_checked(fd);
  if (result && ::rename(temp.c_str(), target.c_str()) != 0) {
    result = std::unexpected(AgentError::io(errno));
  }
  if (!result) {
    (void)close_checked(fd);
    ::unlink(temp.c_str());
  }
  return result;
}

namespace {

// Where this thread's last append left the log: a log still at that size ends in our LF, so the
// torn-line check costs the fstat alone unless someone else wrote in between.
struct KnownEnd {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
};
thread_local KnownEnd known_end;

// True when the log holds bytes and its last one is not an LF (a crash or a full disk tore the
// last line). Only regular files are looked at; anything unreadable counts as whole.
bool ends_torn(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  if (st.st_dev == known_end.dev && st.st_ino == known_end.ino && st.st_size == known_end.size)
    return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// Other writers hold the lock for one append. Anyone who may read the log may lock it too, and
// such a lock is not waited out: after a short wait the record is appended without the
// torn-line check, and for a second after that the lock is tried once, without waiting.
bool lock_briefly(int fd) {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point contended_until{};
  const bool wait = Clock::now() >= contended_until;
  const auto give_up = Clock::now() + std::chrono::milliseconds(20);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!wait || Clock::now() >= give_up) break;
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  if (wait) contended_until = Clock::now() + std::chrono::seconds(1);
  return false;
}

}  // namespace

Result<void> append_line(const std::filesystem::path& path, std::string line) {
  // Opened for reading too, for the torn-line check, and without blocking: a named pipe in the
  // log's place must not hold the monitor up.
  constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::open(path.c_str(), O_RDWR | flags, 0666));
  if (!fd.valid() && errno == EACCES) fd = UniqueFd(::open(path.c_str(), O_WRONLY | flags, 0666));
  if (!fd.valid()) {
    known_end = {};
    return std::unexpected(AgentError::io(errno));
  }
  // A named pipe or a device takes the records and keeps none: that is a failed append.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    known_end = {};
    return std::unexpected(AgentError::io(errno));
  }
  if (auto other = not_regular(opened.st_mode)) {
    known_end = {};
    return std::unexpected(std::move(*other));
  }
  // Writers exclude each other for the check and the write: a line that another writer is
  // writing at this moment must not pass for a torn one. The close lets go. The threads of this
  // process take turns first, so that none of them gives up on the lock because of another
  // and writes while that one checks.
  static std::mutex turns;
  const std::lock_guard turn(turns);
  struct stat st {};
  const bool torn = lock_briefly(fd.get()) && ends_torn(fd.get(), st);
  if (torn) line.insert(line.begin(), '\n');
  if (auto written = write_all(fd.get(), line); !written) {
    known_end = {};
    return written;
  }
  if (S_ISREG(st.st_mode)) {
    known_end = {st.st_dev, st.st_ino, st.st_size + static_cast<off_t>(line.size())};
  }
  return {};
}

namespace {

// A closed pipe on standard output must not end the process. SIGPIPE is ignored process-wide,
// once, before the first print: a write to a closed pipe then fails with EPIPE, and no line
// pays for a guard (a per-line mask, check and restore cost three system calls a record). A
// handler or disposition that the program chose itself is left alone.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

}  // namespace

void print_stdout(std::string_view text) {
  ignore_sigpipe_once();
  const bool failed =
      std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0;
  if (failed) std::clearerr(stdout);
}

void print_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}  // namespace corvast_edr::platform
