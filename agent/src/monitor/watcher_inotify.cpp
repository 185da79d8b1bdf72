// The watcher on Linux inotify. Its thread waits on the inotify descriptor and a stop
// descriptor together and does nothing but read: every read is handed on as it came, so the
// system's queue is emptied as fast as it fills. The loop's thread, while it has nothing to do,
// waits on the descriptor too and reads for itself (wait()), which spares an idle loop the
// hand-over from one thread to the other. The watch table (watch_table_inotify.cpp) does the
// rest on the thread that calls watch() and translate().

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "monitor/watch_table_inotify.hpp"
#include "monitor/watcher.hpp"
#include "platform/handle_posix.hpp"

namespace corvast_edr::monitor {

namespace {

// Reads of the inotify descriptor per wake-up, so that a stop is not starved by a steady
// stream of changes.
constexpr int kReadsPerWake = 64;
constexpr std::size_t kReadSize = 64 * 1024;

bool watch_for_input(int epoll, int fd, std::uint32_t extra) {
  epoll_event event{};
  event.events = EPOLLIN | extra;
  event.data.fd = fd;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0) return true;
  // A system without exclusive wake-ups wakes both threads; the order holds all the same.
  event.events = EPOLLIN;
  return errno == EINVAL && extra != 0 && ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

void take_wake(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] auto got = ::read(fd, &count, sizeof count);
}

}  // namespace

struct Watcher::Impl {
  platform::UniqueFd inotify;
  platform::UniqueFd wake_stop;
  platform::UniqueFd wake_loop;     // the reader handed something on while the loop waits
  platform::UniqueFd loop_epoll;    // the inotify descriptor and wake_loop
  platform::UniqueFd reader_epoll;  // the inotify descriptor and wake_stop
  std::mutex table_mutex;           // watch() and translate() may come from different threads
  WatchTable table{-1};
  std::atomic<bool> stopped = false;
  // Held for each read together with its handing on, so that the reads keep their order
  // whichever thread makes them.
  std::mutex read_mutex;
  bool loop_waiting = false;  // under read_mutex
  std::function<void()> before_read;
  std::function<void()> loop_waits;
  std::function<void()> loop_woken;
  std::vector<char> loop_buffer = std::vector<char>(kReadSize);

  // One read of the descriptor, under read_mutex; empty when nothing was there.
  std::vector<char> read_some(std::vector<char>& buffer);
  void run(WatcherHandler handler);
};

std::vector<char> Watcher::Impl::read_some(std::vector<char>& buffer) {
  for (;;) {
    ssize_t got = ::read(inotify.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    return std::vector<char>(buffer.data(), buffer.data() + got);
  }
}

void Watcher::Impl::run(WatcherHandler handler) {
  ::pthread_setname_np(::pthread_self(), "inotify-reader");
  {
    std::vector<char> buffer(kReadSize);
    for (;;) {
      epoll_event events[2];
      int ready = ::epoll_wait(reader_epoll.get(), events, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::lock_guard lock(read_mutex);
        handler(WatcherError{"watcher stopped: " + AgentError::io(errno).text()});
        break;
      }
      bool stop = false;
      bool input = false;
      for (int i = 0; i < ready; ++i) {
        stop = stop || events[i].data.fd == wake_stop.get();
        input = input || events[i].data.fd == inotify.get();
      }
      if (stop) break;
      if (!input) continue;
      std::lock_guard lock(read_mutex);
      if (before_read) before_read();
      bool handed = false;
      for (int reads = 0; reads < kReadsPerWake; ++reads) {
        auto bytes = read_some(buffer);
        if (bytes.empty()) break;
        handler(RawEvents{std::move(bytes)});
        handed = true;
      }
      if (handed && loop_waiting) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_loop.get(), &one, sizeof one);
      }
    }
  }  // the handler, and what it holds, ends here, on the watcher's thread
  // A loop that waits learns that the channel has closed.
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_loop.get(), &one, sizeof one);
}

void Watcher::Release::operator()(Impl* impl) const noexcept { delete impl; }

void Watcher::run(Impl& impl, WatcherHandler handler) { impl.run(std::move(handler)); }

Result<Watcher::Owned> Watcher::open(WatcherSettings settings) {
  Owned impl(new Impl);
  impl->inotify = platform::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify.valid())
    return std::unexpected(AgentError::io(errno).context("inotify_init1"));
  impl->wake_stop = platform::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  impl->wake_loop = platform::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake_stop.valid() || !impl->wake_loop.valid())
    return std::unexpected(AgentError::io(errno).context("eventfd"));
  impl->loop_epoll = platform::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  impl->reader_epoll = platform::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!impl->loop_epoll.valid() || !impl->reader_epoll.valid())
    return std::unexpected(AgentError::io(errno).context("epoll_create1"));
  const int inotify = impl->inotify.get();
  // Exclusive, so that the system wakes one thread for a change: the first registered (the
  // loop's) while it waits, else the reader. Either may read; the order holds both ways.
  const std::uint32_t exclusive = settings.exclusive_wake_ups ? std::uint32_t{EPOLLEXCLUSIVE} : 0U;
  if (!watch_for_input(impl->loop_epoll.get(), inotify, exclusive) ||
      !watch_for_input(impl->loop_epoll.get(), impl->wake_loop.get(), 0) ||
      !watch_for_input(impl->reader_epoll.get(), inotify, exclusive) ||
      !watch_for_input(impl->reader_epoll.get(), impl->wake_stop.get(), 0))
    return std::unexpected(AgentError::io(errno).context("epoll_ctl"));
  impl->table = WatchTable(inotify);
  impl->before_read = std::move(settings.before_read);
  impl->loop_waits = std::move(settings.loop_waits);
  impl->loop_woken = std::move(settings.loop_woken);
  return impl;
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

std::expected<WatcherItem, RecvError> Watcher::wait(Receiver<WatcherItem>& receiver,
                                                    std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool input = false;
  for (;;) {
    {
      std::lock_guard lock(impl.read_mutex);
      impl.loop_waiting = false;
      // What the reader handed on was read before anything read here, so it goes first.
      auto queued = receiver.try_recv();
      if (queued || queued.error() == RecvError::Closed) return queued;
      if (input) {
        if (impl.before_read) impl.before_read();
        auto bytes = impl.read_some(impl.loop_buffer);
        if (!bytes.empty()) return RawEvents{std::move(bytes)};
      }
      impl.loop_waiting = true;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (impl.loop_waits) impl.loop_waits();
    epoll_event events[2];
    int ready = ::epoll_wait(impl.loop_epoll.get(), events, 2, static_cast<int>(left.count()));
    input = false;
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == impl.wake_loop.get()) take_wake(impl.wake_loop.get());
      input = input || events[i].data.fd == impl.inotify.get();
    }
    if (input && impl.loop_woken) impl.loop_woken();
  }
  std::lock_guard lock(impl.read_mutex);
  impl.loop_waiting = false;
  return receiver.try_recv();
}

void Watcher::stop() {
  if (!impl_) return;
  impl_->stopped = true;
  std::uint64_t one = 1;
  // A full counter still wakes the thread, so a failed write loses nothing.
  [[maybe_unused]] auto written = ::write(impl_->wake_stop.get(), &one, sizeof one);
}

}  // namespace corvast_edr::monitor
