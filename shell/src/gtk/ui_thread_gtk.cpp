// The one way onto the UI thread: every touch of the web view from another thread goes here.
#include <utility>

#include "gtk/ui.hpp"
#include "gtk/user_data.hpp"

namespace varnek_shell::gtk {

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto& posted = UserData<Posted>::peek(data);
  posted.fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void run_on_ui(std::function<void()> fn) {
  auto* posted = new Posted{std::move(fn)};
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, UserData<Posted>::destroy);
}

void post(std::shared_ptr<detail::Core> core, std::function<void(detail::Core&)> fn) {
  run_on_ui([core = std::move(core), fn = std::move(fn)] { fn(*core); });
}

}  // namespace varnek_shell::gtk
