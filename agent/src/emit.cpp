#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "corvast_edr/corvast_edr.hpp"
#include "file_io.hpp"

namespace corvast_edr {
namespace {

// Prints `line` on standard output. A closed pipe must not end the process, so SIGPIPE is held
// back on this thread for the print, and one that the print raised is taken off again.
void print_line(const std::string& line) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0;
  sigset_t pending;
  sigemptyset(&pending);
  const bool was_pending =
      masked && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  const bool failed =
      std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0;
  if (failed) std::clearerr(stdout);

  if (masked) {
    if (failed && !was_pending) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
}

}  // namespace

void emit(const std::filesystem::path& dir, telemetry::EventData event) {
  std::string line = event.to_json_line();
  line += '\n';
  print_line(line);

  // One append of the object and its LF: lines of concurrent writers never interleave and the
  // LF never comes apart from its object.
  const auto path = config::log_path(dir);
  file_io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return;
  (void)file_io::write_all(fd.get(), line);
}

}  // namespace corvast_edr
