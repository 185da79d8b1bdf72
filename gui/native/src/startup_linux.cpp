/*
 * Linux start-up helpers: it fills closed standard descriptors with /dev/null, and it runs a job
 * on a named pthread with a chosen stack size, joining that thread before it returns.
 */
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "startup.hpp"

namespace corvast_edr_gui::startup {

void open_missing_standard_streams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor counts as closed only when fcntl fails with EBADF; any other result leaves it
    // alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> job;
};

void* thread_main(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  start->job();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread(std::string_view name, std::size_t stack_bytes,
                                               std::function<void()> job) {
  // start lives in this frame, and the join below keeps it alive until the thread has finished
  // with it.
  ThreadStart start{std::string(name), std::move(job)};
  pthread_attr_t attributes;
  if (const int rc = ::pthread_attr_init(&attributes); rc != 0)
    return std::unexpected(std::strerror(rc));
  int rc = ::pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = ::pthread_create(&thread, &attributes, &thread_main, &start);
  ::pthread_attr_destroy(&attributes);
  // pthread calls return their error number rather than setting errno, hence strerror(rc).
  if (rc != 0) return std::unexpected(std::strerror(rc));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace corvast_edr_gui::startup
