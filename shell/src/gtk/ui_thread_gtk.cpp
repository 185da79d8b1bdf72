// The one way onto the UI thread: every touch of the web view from another thread goes here.
#include <atomic>
#include <utility>

#include "gtk/ui.hpp"
#include "gtk/user_data.hpp"

namespace varnek_shell::gtk {

namespace {

struct Posted {
  std::function<void()> fn;
  // GLib hands the record over under its main-context lock, which the thread sanitizer does not
  // see; this flag, stored before the hand-off and loaded first after it, shows it the order.
  std::atomic<bool> handed{false};
};

gboolean run_posted(gpointer data) {
  auto& posted = UserData<Posted>::peek(data);
  if (posted.handed.load(std::memory_order_acquire)) posted.fn();
  return G_SOURCE_REMOVE;
}

// Also when GLib drops the source without running it.
void drop_posted(gpointer data) {
  const auto posted = UserData<Posted>::take(data);
  posted->handed.load(std::memory_order_acquire);
}

}  // namespace

bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void run_on_ui(std::function<void()> fn) {
  auto* posted = new Posted{std::move(fn)};
  posted->handed.store(true, std::memory_order_release);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, drop_posted);
}

void post(std::shared_ptr<detail::Core> core, std::function<void(detail::Core&)> fn) {
  run_on_ui([core = std::move(core), fn = std::move(fn)] { fn(*core); });
}

}  // namespace varnek_shell::gtk
