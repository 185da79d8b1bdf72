#pragma once
// C++ values handed to GLib as user data, with the destroy notify that belongs to each.

#include <glib-object.h>

#include <memory>
#include <utility>

#include "gtk/core.hpp"

namespace varnek_shell::gtk {

// `give` boxes a value for GLib; a callback that runs many times reads it with `peek` and GLib
// drops it with `destroy` (or `destroy_closure` for a signal); a callback that runs once takes
// it back with `take`.
template <typename T>
struct UserData {
  [[nodiscard]] static gpointer give(T value) { return new T(std::move(value)); }
  static T& peek(gpointer data) { return *static_cast<T*>(data); }
  static std::unique_ptr<T> take(gpointer data) {
    return std::unique_ptr<T>(static_cast<T*>(data));
  }
  static void destroy(gpointer data) { delete static_cast<T*>(data); }
  static void destroy_closure(gpointer data, GClosure*) { destroy(data); }
};

// A reference to the shared state that keeps it alive for as long as GLib holds the callback.
using CoreData = UserData<std::shared_ptr<detail::Core>>;

// Connects `callback` to `signal` of `instance` with a reference to `core` as its user data.
inline gulong connect_with_core(gpointer instance, const char* signal, GCallback callback,
                                const std::shared_ptr<detail::Core>& core) {
  return g_signal_connect_data(instance, signal, callback, CoreData::give(core),
                               CoreData::destroy_closure, GConnectFlags{});
}

}  // namespace varnek_shell::gtk
