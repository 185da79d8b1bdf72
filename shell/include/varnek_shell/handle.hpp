#pragma once
// Owners for C resources: one template, named once per type, so that no free is ever paired by
// hand with its allocation. The shell names its GLib, GTK and WebKit types with it
// (src/gtk/handle.hpp); the program its own GLib ones. No library header is needed here.

#include <utility>

namespace varnek_shell {

// Owns one `T*` and gives it back to `release` when it goes. Move-only.
template <typename T, auto release>
class Handle {
 public:
  Handle() = default;
  // Takes over what the caller owns (a "transfer full" return).
  explicit Handle(T* value) noexcept : value_(value) {}
  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  void reset(T* value = nullptr) noexcept {
    if (T* old = std::exchange(value_, value)) release(old);
  }
  // Gives up ownership, for a call that takes it ("transfer full" argument).
  [[nodiscard]] T* take() noexcept { return std::exchange(value_, nullptr); }
  [[nodiscard]] T* get() const noexcept { return value_; }
  // For an out-argument of a C call; what was held is let go first.
  [[nodiscard]] T** out() noexcept {
    reset();
    return &value_;
  }
  T* operator->() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

 private:
  T* value_ = nullptr;
};

// A counted reference: a `Handle` that a copy shares by taking a reference of its own.
template <typename T, auto ref, auto unref>
class RefPtr : public Handle<T, unref> {
  using Base = Handle<T, unref>;

 public:
  RefPtr() = default;
  // Takes over a reference the caller owns.
  static RefPtr adopt(T* value) noexcept { return RefPtr(value); }
  // Adds a reference of its own to one the caller only borrows.
  static RefPtr share(T* value) noexcept {
    if (value) ref(value);
    return RefPtr(value);
  }
  RefPtr(RefPtr&&) noexcept = default;
  RefPtr& operator=(RefPtr&&) noexcept = default;
  RefPtr(const RefPtr& other) noexcept : Base(share(other.get()).take()) {}
  RefPtr& operator=(const RefPtr& other) noexcept {
    if (this != &other) this->reset(share(other.get()).take());
    return *this;
  }
  ~RefPtr() = default;

 private:
  explicit RefPtr(T* value) noexcept : Base(value) {}
};

}  // namespace varnek_shell
