#pragma once
// An unbounded first-in-first-out channel: many senders, one receiver. The channel closes for
// the receiver once every sender is gone; items sent after the receiver is gone are dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace corvast_edr::monitor {

enum class RecvError { Timeout, Closed };

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_waiting = false;
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone; the item is then dropped.
  bool send(T item) const {
    if (!shared_) return false;
    bool wake = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->items.push_back(std::move(item));
      wake = shared_->receiver_waiting;
    }
    // Only a waiting receiver needs the wake-up; a busy one finds the item on its next look.
    if (wake) shared_->ready.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void release() noexcept {
    if (!shared_) return;
    bool wake = false;
    {
      std::lock_guard lock(shared_->mutex);
      wake = --shared_->senders == 0;
    }
    if (wake) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept
      : shared_(std::move(other.shared_)), local_(std::move(other.local_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      local_ = std::move(other.local_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The oldest item; Timeout when none came within `timeout`; Closed when none is left and
  // every sender is gone.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (local_.empty()) {
      auto deadline = std::chrono::steady_clock::now() + timeout;
      std::unique_lock lock(shared_->mutex);
      shared_->receiver_waiting = true;
      bool got = shared_->ready.wait_until(
          lock, deadline, [this] { return !shared_->items.empty() || shared_->senders == 0; });
      shared_->receiver_waiting = false;
      if (!got) return std::unexpected(RecvError::Timeout);
      if (shared_->items.empty()) return std::unexpected(RecvError::Closed);
      // Take everything at once, so that senders and the receiver seldom meet on the lock.
      local_.swap(shared_->items);
    }
    T item = std::move(local_.front());
    local_.pop_front();
    return item;
  }

  // The oldest item if one is there already; never waits.
  std::expected<T, RecvError> try_recv() {
    if (local_.empty()) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->items.empty()) {
        return std::unexpected(shared_->senders == 0 ? RecvError::Closed : RecvError::Timeout);
      }
      local_.swap(shared_->items);
    }
    T item = std::move(local_.front());
    local_.pop_front();
    return item;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}

  void release() noexcept {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->items);
    }
    local_.clear();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
  std::deque<T> local_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace corvast_edr::monitor
