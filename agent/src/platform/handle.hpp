#pragma once
// The one owner of the agent's system handles: descriptors, listings, Windows handles and the
// completion port, each kind named once (handle_posix.hpp, handle_windows.hpp), so that no
// release is ever paired by hand with its open. At the bottom of the platform layer: it
// includes nothing of the agent.

#include <type_traits>
#include <utility>

namespace corvast_edr::platform {

// Owns one `T` and gives it to `Release` when it goes. `Invalid` is the value that stands for
// none, or a function that returns it where C++ takes no such constant (INVALID_HANDLE_VALUE).
// Move-only.
template <class T, auto Release, auto Invalid>
class Handle {
 public:
  static T none() noexcept {
    if constexpr (std::is_invocable_r_v<T, decltype(Invalid)>) {
      return Invalid();
    } else {
      return Invalid;
    }
  }

  Handle() noexcept = default;
  // Takes over what the caller opened; `none()` is taken as nothing.
  explicit Handle(T value) noexcept : value_(value) {}
  Handle(Handle&& other) noexcept : value_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  // Lets go of what is held, then holds `value`.
  void reset(T value = none()) noexcept {
    const T old = std::exchange(value_, value);
    if (old != none()) (void)Release(old);
  }
  // Gives up ownership without releasing.
  [[nodiscard]] T release() noexcept { return std::exchange(value_, none()); }
  [[nodiscard]] T get() const noexcept { return value_; }
  [[nodiscard]] bool valid() const noexcept { return value_ != none(); }
  explicit operator bool() const noexcept { return valid(); }

 private:
  T value_ = none();
};

}  // namespace corvast_edr::platform
