// The watcher on Linux inotify. Its thread waits on the inotify descriptor and a stop
// descriptor together and does nothing but read: every read is handed on as it came, so the
// system's queue is emptied as fast as it fills. The watch table (watch_table_inotify.cpp) does the
// rest on the thread that calls watch() and translate().

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "monitor/watch_table.hpp"
#include "monitor/watcher.hpp"

namespace corvast_edr::monitor {

namespace {

// Reads of the inotify descriptor per wake-up, so that a stop is not starved by a steady
// stream of changes.
constexpr int kReadsPerWake = 64;
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

struct Watcher::Impl {
  file_io::UniqueFd inotify;
  file_io::UniqueFd wake_stop;
  std::thread thread;
  std::mutex table_mutex;  // watch() and translate() may come from different threads
  WatchTable table{-1};
  std::atomic<bool> stopped = false;

  void run(WatcherHandler handler, WatcherSettings settings);
};

void Watcher::Impl::run(WatcherHandler handler, WatcherSettings settings) {
  ::pthread_setname_np(::pthread_self(), "inotify-reader");
  {
    std::vector<char> buffer(kReadSize);
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake_stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler(WatcherError{"watcher stopped: " + AgentError::io(errno).text()});
        break;
      }
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      if (settings.before_read) settings.before_read();
      for (int reads = 0; reads < kReadsPerWake; ++reads) {
        ssize_t got = ::read(inotify.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        handler(RawEvents{std::vector<char>(buffer.data(), buffer.data() + got)});
      }
    }
  }  // the handler, and what it holds, ends here, on the watcher's thread
}

Result<Watcher> Watcher::create(WatcherHandler handler, WatcherSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->inotify = file_io::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify.valid())
    return std::unexpected(AgentError::io(errno).context("inotify_init1"));
  impl->wake_stop = file_io::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake_stop.valid()) return std::unexpected(AgentError::io(errno).context("eventfd"));
  impl->table = WatchTable(impl->inotify.get());
  try {
    Impl* raw = impl.get();
    impl->thread =
        std::thread([raw, handler = std::move(handler), settings = std::move(settings)]() mutable {
          raw->run(std::move(handler), std::move(settings));
        });
  } catch (const std::system_error& error) {
    return std::unexpected(
        AgentError::io(error.code()).context("failed to start the watcher thread"));
  }
  return Watcher(std::move(impl));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    Watcher old(std::move(impl_));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Watcher::~Watcher() {
  if (!impl_) return;
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> Watcher::watch(const std::filesystem::path& path, bool recursive) {
  if (impl_->stopped.load()) {
    return std::unexpected(AgentError::message("the watcher has stopped"));
  }
  std::lock_guard lock(impl_->table_mutex);
  return impl_->table.add(path, recursive);
}

void Watcher::translate(const RawEvents& raw, const Deliver& deliver) {
  std::lock_guard lock(impl_->table_mutex);
  for_each_event(raw.bytes, [&](const RawEvent& event) { impl_->table.on_event(event, deliver); });
}

void Watcher::stop() {
  if (!impl_) return;
  impl_->stopped = true;
  std::uint64_t one = 1;
  // A full counter still wakes the thread, so a failed write loses nothing.
  [[maybe_unused]] auto written = ::write(impl_->wake_stop.get(), &one, sizeof one);
}

}  // namespace corvast_edr::monitor
