/*
 * Wraps GObject references, g_malloc'ed strings and GError slots in owners that release them when
 * they go out of scope. GObjectPtr is built only through adopt, which takes over a reference the
 * caller already owns, or ref, which adds one, so every held pointer stands for exactly one
 * reference. All three types refuse copies. GObjectPtr and GCharPtr can be moved, which leaves the
 * source empty.
 */
#pragma once
// Move-only owners for GLib/GObject handles.

#include <glib-object.h>

#include <utility>

namespace varnek_shell::gtk {

// Holds one reference to a GObject.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a "transfer full" return).
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Adds a reference of its own.
  static GObjectPtr ref(T* object) {
    // A null pointer is kept as an empty holder and not referenced.
    if (object) g_object_ref(object);
    return GObjectPtr(object);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // The self-move check matters: without it, reset would drop the only reference before the
  // pointer is taken back from itself.
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  void reset() {
    // The field is cleared before the unref, so the holder already reads empty when the last
    // reference goes.
    if (object_) g_object_unref(std::exchange(object_, nullptr));
  }
  [[nodiscard]] T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Owns a g_malloc'ed string.
class GCharPtr {
 public:
  // Takes ownership of the string as given. A null pointer is allowed, because g_free ignores
  // null.
  explicit GCharPtr(gchar* text = nullptr) : text_(text) {}
  GCharPtr(GCharPtr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  GCharPtr& operator=(GCharPtr&& other) noexcept {
    if (this != &other) {
      g_free(text_);
      text_ = std::exchange(other.text_, nullptr);
    }
    return *this;
  }
  GCharPtr(const GCharPtr&) = delete;
  GCharPtr& operator=(const GCharPtr&) = delete;
  ~GCharPtr() { g_free(text_); }
  [[nodiscard]] const gchar* get() const { return text_; }

 private:
  gchar* text_ = nullptr;
};

// Out-slot for GLib calls: pass out() and read error afterwards. GLib requires the slot to be null
// on entry, so each GErrorPtr serves one call.
struct GErrorPtr {
  GError* error = nullptr;
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
  // GLib can report failure without setting the error, so a fixed text stands in for the message.
  [[nodiscard]] const char* message() const { return error ? error->message : "unknown error"; }
};

}  // namespace varnek_shell::gtk
