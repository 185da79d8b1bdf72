#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "corvast_edr/corvast_edr.hpp"
#include "file_io.hpp"

namespace corvast_edr {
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

void print_line(const std::string& line) {
  ignore_sigpipe_once();
  const bool failed =
      std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0;
  if (failed) std::clearerr(stdout);
}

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

// Set from the first failed append until one succeeds, so that a full disk is said once.
std::atomic<bool> append_failing{false};

void append_failed(const std::filesystem::path& path, const AgentError& error) {
  known_end = {};
  if (append_failing.exchange(true, std::memory_order_relaxed)) return;
  const std::string line =
      "failed to append to " + config::display(path) + ": " + error.text() + "\n";
  (void)file_io::write_all(STDERR_FILENO, line);
}

}  // namespace

void emit(const std::filesystem::path& dir, telemetry::EventData event) {
  std::string line = event.to_json_line();
  line += '\n';
  emit_lines(dir, std::move(line));
}

void emit_lines(const std::filesystem::path& dir, std::string line) {
  if (line.empty()) return;
  if (line.back() != '\n') line += '\n';
  print_line(line);

  // One append of the objects and their LFs: lines of concurrent writers never interleave and
  // an LF never comes apart from its object. Opened for reading too, for the torn-line check,
  // and without blocking: a named pipe in the log's place must not hold the monitor up.
  const auto path = config::log_path(dir);
  constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  file_io::UniqueFd fd(::open(path.c_str(), O_RDWR | flags, 0666));
  if (!fd.valid() && errno == EACCES)
    fd = file_io::UniqueFd(::open(path.c_str(), O_WRONLY | flags, 0666));
  if (!fd.valid()) {
    append_failed(path, AgentError::io(errno));
    return;
  }
  // Writers exclude each other for the check and the write: a line that another writer is
  // writing at this moment must not pass for a torn one. The close lets go.
  struct stat st {};
  const bool torn = lock_briefly(fd.get()) && ends_torn(fd.get(), st);
  if (torn) line.insert(line.begin(), '\n');
  if (auto written = file_io::write_all(fd.get(), line); !written) {
    append_failed(path, written.error());
    return;
  }
  if (S_ISREG(st.st_mode)) {
    known_end = {st.st_dev, st.st_ino, st.st_size + static_cast<off_t>(line.size())};
  }
  if (append_failing.load(std::memory_order_relaxed))
    append_failing.store(false, std::memory_order_relaxed);
}

}  // namespace corvast_edr
