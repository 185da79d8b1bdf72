#pragma once
// The GTK side of a run, shared by the files of the GTK shell: the live window and web view, and
// what each concern offers the others.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "event_service.hpp"
#include "gtk/core.hpp"
#include "gtk/handle.hpp"
#include "gtk/tray.hpp"
#include "varnek_shell/invocation.hpp"
#include "varnek_shell/window.hpp"

namespace varnek_shell::gtk {

using ReplyPtr = RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                        webkit_script_message_reply_unref>;
using UserScriptPtr = Handle<WebKitUserScript, webkit_user_script_unref>;
using ContentFilterPtr = Handle<WebKitUserContentFilter, webkit_user_content_filter_unref>;
// A style sheet for the whole screen (theme_gtk.cpp); taken off the screen when it goes.
void remove_screen_style(GtkCssProvider* provider);
using ScreenStylePtr = Handle<GtkCssProvider, remove_screen_style>;

// The live GTK side of one run. Touched on the UI thread only.
struct Ui {
  explicit Ui(std::string label) : registry(std::move(label)) {}
  ObjectPtr<WebKitWebContext> context;
  ObjectPtr<WebKitUserContentManager> content;
  gulong bridge_signal = 0;  // the content manager's handler of the page's calls
  ObjectPtr<WebKitUserContentFilterStore> filter_store;
  std::string private_filter_dir;  // made when the cache folder cannot hold the compiled rule
  std::string own_load;            // the address of the load the shell itself asked for last
  ObjectPtr<GCancellable> cancellable;
  GtkWidget* window = nullptr;    // owned by GTK as a toplevel
  WebKitWebView* view = nullptr;  // owned by the window
  events::Registry registry;
  CommandHandler handler;
  TrayItemPtr tray;
  ScreenStylePtr popup_style;  // the web view's pop-ups in the colours of a dark page
  // True while a batch of events runs in the page. The next batch waits for it, so the page
  // serves input and paints between batches however fast events come.
  std::shared_ptr<bool> delivering = std::make_shared<bool>(false);
  bool window_gone = false;
  std::string failure;  // why the run could not show its page
};

// The live side of a run that is still showing its window; null otherwise. UI thread only.
inline Ui* live_ui(const detail::Core& core) {
  return core.ui && !core.ui->window_gone ? core.ui : nullptr;
}

// ----- the UI thread (ui_thread_gtk.cpp) -----

bool on_ui_thread();
// Runs `fn` on the UI thread at its next turn, from any thread. Posts keep their order.
void run_on_ui(std::function<void()> fn);
void post(std::shared_ptr<detail::Core> core, std::function<void(detail::Core&)> fn);

// ----- the local scheme (scheme_gtk.cpp) -----

// Serves the embedded files on the local origin of `context`.
void register_local_scheme(WebKitWebContext* context, const std::shared_ptr<detail::Core>& core);

// ----- the bridge (bridge_gtk.cpp) -----

// Injects the page's side of the bridge and answers its calls; `disconnect_bridge` stops that.
void connect_bridge(Ui& ui, const std::shared_ptr<detail::Core>& core);
void disconnect_bridge(Ui& ui);

// ----- events (delivery_gtk.cpp) -----

// Queues an event for the page, from any thread.
void enqueue_emit(const std::shared_ptr<detail::Core>& core, events::Emission emission);

// ----- the toolkit's theme (theme_gtk.cpp) -----

// The window's own theme, or the system's when it has none.
void apply_toolkit_theme(const WindowSettings& window);
// With no theme of the window's own: the web view's pop-ups in the page's colours while the page
// just loaded is dark, in the toolkit's own otherwise.
void follow_page_theme(const std::shared_ptr<detail::Core>& core);

// ----- navigation (navigation_gtk.cpp) -----

// Holds the web view to the local origin and follows its loads.
void connect_navigation(Ui& ui, const std::shared_ptr<detail::Core>& core);
// Puts the frame rule in force, compiled into `cache_dir` when it is not there yet, and then
// loads the start page.
void start_frame_rules(const std::shared_ptr<detail::Core>& core, const std::string& cache_dir);
// A load the shell itself asks for: `uri`, or the current page again when `reload`.
void issue_load(detail::Core& core, const std::string& uri, bool reload);

}  // namespace varnek_shell::gtk
