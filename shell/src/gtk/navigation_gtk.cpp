// What the web view may show: the navigation policy, the frame rule, and the loads the shell
// asks for itself, with the load state that `Control` waits on.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "dispatch.hpp"
#include "gtk/ui.hpp"
#include "gtk/user_data.hpp"

namespace varnek_shell::gtk {

namespace {

using detail::Core;

// Sub-frames may show only documents of the local origin. WebKitGTK's navigation decisions do
// not say which frame navigates, so the rule is enforced by the content blocker, which knows.
constexpr std::string_view kFrameRules = R"JSON([
  {"trigger": {"url-filter": ".*", "resource-type": ["document"], "load-context": ["child-frame"]},
   "action": {"type": "block"}},
  {"trigger": {"url-filter": "^varnek://localhost/", "resource-type": ["document"],
               "load-context": ["child-frame"]},
   "action": {"type": "ignore-previous-rules"}}
])JSON";
// Named after their text, so that a changed rule set never meets an old compiled one.
std::string frame_rules_id() {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (const char c : kFrameRules) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "varnek-frames-";
  for (int shift = 60; shift >= 0; shift -= 4) id += hex[(hash >> shift) & 0xF];
  return id;
}

// The window shows the page's own origin and nothing else: a script of the page, a link
// dropped onto the window or a redirect cannot load another document into it. Only the loads
// that the shell itself asks for (the start page, Control's loads) may go elsewhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  Core& core = *CoreData::peek(data);
  const auto refuse = [&] {
    webkit_policy_decision_ignore(decision);
    core.refused_navigations.fetch_add(1);
    return TRUE;
  };
  // One window: pages open no others.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return refuse();
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  if (dispatch::is_local_address(target)) return FALSE;
  if (Ui* ui = core.ui; ui && !ui->own_load.empty() && ui->own_load == target) {
    ui->own_load.clear();
    return FALSE;
  }
  return refuse();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  Core& core = *CoreData::peek(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED && core.ui) core.ui->registry.clear();
  if (event == WEBKIT_LOAD_FINISHED) follow_page_theme(CoreData::peek(data));
  std::lock_guard lock(core.mutex);
  core.uri = uri ? uri : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      core.loading = true;
      core.started_load = core.requested_load;
      break;
    case WEBKIT_LOAD_FINISHED:
      core.loading = false;
      core.finished_load = core.started_load;
      break;
    default: break;
  }
  core.changed.notify_all();
}

std::string start_uri(const Core& core) {
  std::string page = core.settings.window.start_page;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  return std::string(kLocalOrigin) + "/" + page;
}

void use_frame_rules(Core& core, ContentFilterPtr filter, const ErrorPtr& error) {
  Ui* ui = live_ui(core);
  if (!ui) return;
  if (filter) {
    webkit_user_content_manager_add_filter(ui->content.get(), filter.get());
  } else {
    // The page opens all the same: the bridge's token and document checks still refuse every
    // frame, and the navigation policy every top-level document, of another origin.
    g_printerr("the web view's frame rule is not in force: %s\n", error_text(error));
  }
  issue_load(core, start_uri(core), false);
}

void on_frame_rules_saved(GObject* source, GAsyncResult* result, gpointer data);

// Compiles the rule into `store`; on_frame_rules_saved takes the answer.
void save_frame_rules(const std::shared_ptr<Core>& self, WebKitUserContentFilterStore* store) {
  const BytesPtr rules =
      BytesPtr::adopt(g_bytes_new_static(kFrameRules.data(), kFrameRules.size()));
  webkit_user_content_filter_store_save(store, frame_rules_id().c_str(), rules.get(),
                                        self->ui->cancellable.get(), on_frame_rules_saved,
                                        CoreData::give(self));
}

void on_frame_rules_saved(GObject* source, GAsyncResult* result, gpointer data) {
  const auto self = CoreData::take(data);
  ErrorPtr error;
  ContentFilterPtr filter(webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(source), result, error.out()));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  Ui* ui = live_ui(**self);
  if (!filter && ui && ui->private_filter_dir.empty()) {
    // The cache folder cannot be written (no home folder, a read-only one, a file in its
    // place): compile into a private temporary folder, removed when the run ends.
    ErrorPtr made_error;
    const CharPtr dir(g_dir_make_tmp("varnek-frames-XXXXXX", made_error.out()));
    if (dir) {
      ui->private_filter_dir = dir.get();
      ui->filter_store = ObjectPtr<WebKitUserContentFilterStore>::adopt(
          webkit_user_content_filter_store_new(dir.get()));
      save_frame_rules(*self, ui->filter_store.get());
      return;
    }
  }
  use_frame_rules(**self, std::move(filter), error);
}

// The compiled rules are kept in the cache folder; compiling them anew costs more than loading.
void on_frame_rules_loaded(GObject* source, GAsyncResult* result, gpointer data) {
  const auto self = CoreData::take(data);
  auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source);
  ErrorPtr error;
  ContentFilterPtr filter(webkit_user_content_filter_store_load_finish(store, result, error.out()));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  if (filter) {
    use_frame_rules(**self, std::move(filter), error);
    return;
  }
  if (!live_ui(**self)) return;
  save_frame_rules(*self, store);
}

}  // namespace

void connect_navigation(Ui& ui, const std::shared_ptr<Core>& core) {
  connect_with_core(ui.view, "decide-policy", G_CALLBACK(on_decide_policy), core);
  connect_with_core(ui.view, "load-changed", G_CALLBACK(on_load_changed), core);
}

void start_frame_rules(const std::shared_ptr<Core>& core, const std::string& cache_dir) {
  Ui& ui = *core->ui;
  ui.filter_store = ObjectPtr<WebKitUserContentFilterStore>::adopt(
      webkit_user_content_filter_store_new((cache_dir + "/content-filters").c_str()));
  webkit_user_content_filter_store_load(ui.filter_store.get(), frame_rules_id().c_str(),
                                        ui.cancellable.get(), on_frame_rules_loaded,
                                        CoreData::give(core));
}

void issue_load(Core& core, const std::string& uri, bool reload) {
  Ui* ui = core.ui;
  {
    std::lock_guard lock(core.mutex);
    if (core.pending_loads > 0) --core.pending_loads;
    if (!ui || ui->window_gone) {
      core.changed.notify_all();
      return;
    }
    ++core.requested_load;
    core.loading = true;
    core.changed.notify_all();
  }
  if (reload) {
    const char* current = webkit_web_view_get_uri(ui->view);
    ui->own_load = current ? current : "";
    webkit_web_view_reload(ui->view);
  } else {
    ui->own_load = uri;
    webkit_web_view_load_uri(ui->view, uri.c_str());
  }
}

}  // namespace varnek_shell::gtk
