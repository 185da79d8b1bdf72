#pragma once
// What the application holds of the running shell: a way to push named events to the pages.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace varnek_shell {

// Copyable and movable to any thread. `emit` may be called from any thread: the shell queues
// the event, and its UI thread hands everything queued to the page in one script evaluation
// that calls every listener once per event, in emit order.
struct AppHandle {
  // Event name, then the payload as JSON text (handed to the page as is, never re-serialised).
  std::function<void(std::string, std::string)> emit_fn;

  void emit(std::string_view event, std::string payload_json) const {
    if (emit_fn) emit_fn(std::string(event), std::move(payload_json));
  }
};

}  // namespace varnek_shell
