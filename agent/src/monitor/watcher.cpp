// What the watchers of every system share: the thread's start, the moves and the end.
#include "monitor/watcher.hpp"

#include <system_error>
#include <utility>

namespace corvast_edr::monitor {

// Sets up the system's state with open(), then starts a thread that runs the system's body on it,
// and hands both to a Watcher that owns them. Moving a Watcher passes both on, and destroying one
// stops that thread and waits for it.
Result<Watcher> Watcher::create(WatcherHandler handler, WatcherSettings settings) {
  auto impl = open(std::move(settings));
  if (!impl) return std::unexpected(std::move(impl.error()));
  std::thread thread;
  try {
    Impl* raw = impl->get();
    // Moving the unique_ptr into the Watcher leaves the Impl where it is, so this raw pointer
    // stays valid for as long as the thread runs.
    thread = std::thread(
        [raw, handler = std::move(handler)]() mutable { run(*raw, std::move(handler)); });
  } catch (const std::system_error& error) {
    return std::unexpected(
        AgentError::io(error.code()).context("failed to start the watcher thread"));
  }
  return Watcher(std::move(*impl), std::move(thread));
}

Watcher::Watcher(Owned impl, std::thread thread) noexcept
    : impl_(std::move(impl)), thread_(std::move(thread)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    // When `old` is destroyed, the watcher this one held is stopped and its thread joined before
    // `other`'s parts are taken.
    Watcher old(std::move(*this));
    impl_ = std::move(other.impl_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Watcher::~Watcher() {
  // A moved-from watcher has neither an Impl nor a thread.
  if (!impl_) return;
  stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvast_edr::monitor
