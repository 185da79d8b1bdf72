// The shell on GTK 3 and WebKitGTK: the window, the web view with its local scheme, the
// bridge and the event service, the tray icon, and the handles that reach them from other
// threads.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <random>

#include "bridge.hpp"
#include "dispatch.hpp"
#include "event_service.hpp"
#include "gtk/compat.hpp"
#include "gtk/core.hpp"
#include "gtk/gobject_ptr.hpp"
#include "gtk/tray.hpp"
#include "varnek_shell/asset_protocol.hpp"
#include "varnek_shell/control.hpp"

namespace varnek_shell::gtk {

// The live GTK side of one run. Touched on the UI thread only.
struct Ui {
  explicit Ui(std::string label) : registry(std::move(label)) {}
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  GObjectPtr<WebKitUserContentFilterStore> filter_store;
  std::string private_filter_dir;  // made when the cache folder cannot hold the compiled rule
  std::string own_load;            // the address of the load the shell itself asked for last
  GObjectPtr<GCancellable> cancellable;
  GtkWidget* window = nullptr;    // owned by GTK as a toplevel
  WebKitWebView* view = nullptr;  // owned by the window
  events::Registry registry;
  CommandHandler handler;
  TrayItemPtr tray;
  // True while a batch of events runs in the page. The next batch waits for it, so the page
  // serves input and paints between batches however fast events come.
  std::shared_ptr<bool> delivering = std::make_shared<bool>(false);
  bool window_gone = false;
  std::string failure;  // why the run could not show its page
};

namespace {

using detail::Core;

// Sub-frames may show only documents of the local origin. WebKitGTK's navigation decisions do
// not say which frame navigates, so the rule is enforced by the content blocker, which knows.
constexpr std::string_view frame_rules = R"JSON([
  {"trigger": {"url-filter": ".*", "resource-type": ["document"], "load-context": ["child-frame"]},
   "action": {"type": "block"}},
  {"trigger": {"url-filter": "^varnek://localhost/", "resource-type": ["document"],
               "load-context": ["child-frame"]},
   "action": {"type": "ignore-previous-rules"}}
])JSON";
// Named after their text, so that a changed rule set never meets an old compiled one.
std::string frame_rules_id() {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (const char c : frame_rules) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "varnek-frames-";
  for (int shift = 60; shift >= 0; shift -= 4) id += hex[(hash >> shift) & 0xF];
  return id;
}

bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Runs `fn` on the UI thread at its next turn. Posts keep their order.
void post(std::shared_ptr<Core> core, std::function<void(Core&)> fn) {
  struct Posted {
    std::shared_ptr<Core> core;
    std::function<void(Core&)> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        p->fn(*p->core);
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(core), std::move(fn)},
      +[](gpointer data) { delete static_cast<Posted*>(data); });
}

std::string fresh_token() {
  std::random_device device;
  std::string token;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    const auto v = device();
    token += hex[v & 0xF];
    token += hex[(v >> 4) & 0xF];
  }
  return token;
}

// ----- the local scheme -------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const Core& core = **static_cast<std::shared_ptr<Core>*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer = serve_asset(core.assets, uri ? uri : "", local_origin, local_origin);

  auto* bytes = new std::vector<std::uint8_t>(std::move(answer.body));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(),
      +[](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
  const auto size = static_cast<gint64>(g_bytes_get_size(body));
  g_bytes_unref(body);

  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ----- events ------------------------------------------------------------------------------

void drain_emits(const std::shared_ptr<Core>& self);

// Queues an event for the page, from any thread. The UI thread hands over everything queued
// by the time it gets there in one script evaluation.
void enqueue_emit(const std::shared_ptr<Core>& core, events::Emission emission) {
  {
    std::lock_guard lock(core->mutex);
    // After the window has closed no loop drains the queue: nothing may pile up there.
    if (core->ended && !core->running) return;
    core->emits.push_back(std::move(emission));
    if (std::exchange(core->drain_posted, true)) return;
  }
  post(core, [core](Core&) { drain_emits(core); });
}

void drain_emits(const std::shared_ptr<Core>& self) {
  Core& core = *self;
  Ui* ui = core.ui;
  std::vector<events::Emission> batch;
  {
    std::lock_guard lock(core.mutex);
    // The batch in the page drains again when it is done; until then the queue grows.
    if (ui && !ui->window_gone && *ui->delivering) return;
    core.drain_posted = false;
    batch.swap(core.emits);
  }
  if (!ui || ui->window_gone) return;
  const std::string script = events::batch_script(ui->registry, batch);
  if (script.empty()) return;
  struct Pending {
    std::shared_ptr<Core> core;
    std::shared_ptr<bool> delivering;
  };
  *ui->delivering = true;
  webkit_web_view_evaluate_javascript(
      ui->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
      ui->cancellable.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GErrorPtr error;  // a failed batch is not retried, as a failed emit never was
        auto value = GObjectPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
            WEBKIT_WEB_VIEW(source), result, error.out()));
        *pending->delivering = false;
        const Ui* now = pending->core->ui;
        if (now && now->delivering == pending->delivering) drain_emits(pending->core);
      },
      new Pending{self, ui->delivering});
}

// ----- the bridge --------------------------------------------------------------------------

// Owns what an answer needs; let go on the UI thread, whichever thread answered.
struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplyTarget(const ReplyTarget&) = delete;
  ReplyTarget& operator=(const ReplyTarget&) = delete;
  ~ReplyTarget() {
    struct Pair {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    auto release = +[](gpointer data) -> gboolean {
      auto* p = static_cast<Pair*>(data);
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->context);
      delete p;
      return G_SOURCE_REMOVE;
    };
    auto* pair = new Pair{reply, context};
    if (on_ui_thread()) {
      release(pair);
    } else {
      g_idle_add(release, pair);
    }
  }
  void send(const std::string& encoded) const {
    // From bytes, so that a text with a NUL in it arrives whole.
    GBytes* bytes = g_bytes_new(encoded.data(), encoded.size());
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context, bytes));
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

Reply make_reply(const std::shared_ptr<Core>& core, WebKitScriptMessageReply* reply,
                 JSCValue* value) {
  auto target = std::make_shared<ReplyTarget>(reply, jsc_value_get_context(value));
  return Reply([target, core](bool ok, std::string text) {
    auto encoded = bridge::encode_reply(ok, text);
    if (on_ui_thread()) {
      target->send(encoded);
    } else {
      post(core, [target, encoded = std::move(encoded)](Core&) { target->send(encoded); });
    }
  });
}

void handle_call(const std::shared_ptr<Core>& self, Ui& ui, std::string_view message, Reply reply) {
  Core& core = *self;
  const char* view_uri = webkit_web_view_get_uri(ui.view);
  const dispatch::Gate gate{core.grants, core.token, core.settings.window.label};
  auto done = dispatch::dispatch_call(gate, view_uri ? view_uri : "", message, ui.registry,
                                      ui.handler, std::move(reply));
  if (done.reached_handler) core.handler_calls.fetch_add(1);
  if (done.emission) enqueue_emit(self, std::move(*done.emission));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const auto& self = *static_cast<std::shared_ptr<Core>*>(data);
  Reply answer = make_reply(self, reply, value);
  Ui* ui = self->ui;
  if (!ui || ui->window_gone) {
    answer.reject("the window is closing");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer.reject("invalid IPC message: not a string");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  handle_call(self, *ui, text.get() ? text.get() : "", std::move(answer));
  return TRUE;
}

// ----- navigation and loading ----------------------------------------------------------------

// The window shows the page's own origin and nothing else: a script of the page, a link
// dropped onto the window or a redirect cannot load another document into it. Only the loads
// that the shell itself asks for (the start page, Control's loads) may go elsewhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  Core& core = **static_cast<std::shared_ptr<Core>*>(data);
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
  Core& core = **static_cast<std::shared_ptr<Core>*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED && core.ui) core.ui->registry.clear();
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

std::string start_uri(const Core& core) {
  std::string page = core.settings.window.start_page;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  return std::string(local_origin) + "/" + page;
}

void use_frame_rules(Core& core, WebKitUserContentFilter* filter, const GErrorPtr& error) {
  Ui* ui = core.ui;
  if (!ui || ui->window_gone) {
    if (filter) webkit_user_content_filter_unref(filter);
    return;
  }
  if (filter) {
    webkit_user_content_manager_add_filter(ui->content.get(), filter);
    webkit_user_content_filter_unref(filter);
  } else {
    // The page opens all the same: the bridge's token and document checks still refuse every
    // frame, and the navigation policy every top-level document, of another origin.
    g_printerr("the web view's frame rule is not in force: %s\n", error.message());
  }
  issue_load(core, start_uri(core), false);
}

void on_frame_rules_saved(GObject* source, GAsyncResult* result, gpointer data);

// Compiles the rule into `store`; on_frame_rules_saved takes the answer.
void save_frame_rules(const std::shared_ptr<Core>& self, WebKitUserContentFilterStore* store) {
  GBytes* rules = g_bytes_new_static(frame_rules.data(), frame_rules.size());
  webkit_user_content_filter_store_save(store, frame_rules_id().c_str(), rules,
                                        self->ui->cancellable.get(), on_frame_rules_saved,
                                        new std::shared_ptr<Core>(self));
  g_bytes_unref(rules);
}

void on_frame_rules_saved(GObject* source, GAsyncResult* result, gpointer data) {
  auto self = std::unique_ptr<std::shared_ptr<Core>>(static_cast<std::shared_ptr<Core>*>(data));
  GErrorPtr error;
  auto* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(source), result, error.out());
  if (g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  Ui* ui = (*self)->ui;
  if (!filter && ui && !ui->window_gone && ui->private_filter_dir.empty()) {
    // The cache folder cannot be written (no home folder, a read-only one, a file in its
    // place): compile into a private temporary folder, removed when the run ends.
    GErrorPtr made_error;
    GCharPtr dir(g_dir_make_tmp("varnek-frames-XXXXXX", made_error.out()));
    if (dir.get()) {
      ui->private_filter_dir = dir.get();
      ui->filter_store = GObjectPtr<WebKitUserContentFilterStore>::adopt(
          webkit_user_content_filter_store_new(dir.get()));
      save_frame_rules(*self, ui->filter_store.get());
      return;
    }
  }
  use_frame_rules(**self, filter, error);
}

// The compiled rules are kept in the cache folder; compiling them anew costs more than loading.
void on_frame_rules_loaded(GObject* source, GAsyncResult* result, gpointer data) {
  auto self = std::unique_ptr<std::shared_ptr<Core>>(static_cast<std::shared_ptr<Core>*>(data));
  auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source);
  GErrorPtr error;
  auto* filter = webkit_user_content_filter_store_load_finish(store, result, error.out());
  if (g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  if (filter) {
    use_frame_rules(**self, filter, error);
    return;
  }
  Ui* ui = (*self)->ui;
  if (!ui || ui->window_gone) return;
  save_frame_rules(*self, store);
}

// ----- the window --------------------------------------------------------------------------

// Ctrl with "+", "-" or "0" zooms the page, when the settings ask for zoom keys.
gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  const double level = webkit_web_view_get_zoom_level(view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(view, std::min(level * 1.1, 5.0));
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(view, std::max(level / 1.1, 0.2));
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: webkit_web_view_set_zoom_level(view, 1.0); return TRUE;
    default: return FALSE;
  }
}

void apply_window_settings(GtkWindow* window, const ShellSettings& settings) {
  const WindowSettings& w = settings.window;
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(w.inner_size.width),
                              static_cast<gint>(w.inner_size.height));
  GdkGeometry hints{};
  int mask = 0;
  if (w.min_inner_size) {
    hints.min_width = static_cast<gint>(w.min_inner_size->width);
    hints.min_height = static_cast<gint>(w.min_inner_size->height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (w.max_inner_size) {
    hints.max_width = static_cast<gint>(w.max_inner_size->width);
    hints.max_height = static_cast<gint>(w.max_inner_size->height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask)
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window, w.resizable);
  gtk_window_set_decorated(window, w.decorations);
  gtk_window_set_deletable(window, w.closable);
  gtk_window_set_accept_focus(window, w.focusable);
  gtk_window_set_focus_on_map(window, w.focus);
  gtk_window_set_keep_above(window, w.always_on_top);
  gtk_window_set_keep_below(window, w.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, w.skip_taskbar);
  if (w.visible_on_all_workspaces) gtk_window_stick(window);
  if (w.x && w.y) {
    gtk_window_move(window, static_cast<gint>(*w.x), static_cast<gint>(*w.y));
  } else if (w.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (w.maximized) gtk_window_maximize(window);
  if (w.fullscreen) gtk_window_fullscreen(window);
  if (w.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }
  if (w.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *w.theme == Theme::dark ? TRUE : FALSE, nullptr);
  }
  const IconRgba& icon = settings.window_icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() ==
          static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(window, pixbuf.get());
    gtk_window_set_default_icon(pixbuf.get());
  }
}

// The user's languages as web language tags ("de_DE.UTF-8" gives "de-DE"), without C and
// POSIX, which name no language; "en-US" when nothing else is left.
std::vector<std::string> web_view_languages() {
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
    std::string tag(*name);
    tag.erase(std::min(tag.find_first_of(".@"), tag.size()));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  }
  if (tags.empty()) tags.emplace_back("en-US");
  return tags;
}

std::string app_folder(const gchar* base) {
  const gchar* name = g_get_prgname();
  GCharPtr path(g_build_filename(base, name ? name : "varnek-shell", nullptr));
  return path.get();
}

}  // namespace
}  // namespace varnek_shell::gtk

namespace varnek_shell {

using detail::Core;
using gtk::GObjectPtr;

// ----- Shell -------------------------------------------------------------------------------------

Shell::Shell(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Shell::Shell(Shell&&) noexcept = default;
Shell& Shell::operator=(Shell&&) noexcept = default;
Shell::~Shell() = default;

std::expected<Shell, std::string> Shell::create(ShellSettings settings, AssetTable assets,
                                                GrantTable grants) {
  if (settings.window.label.empty()) return std::unexpected(std::string("the window has no label"));
  if (settings.window.inner_size.width <= 0 || settings.window.inner_size.height <= 0)
    return std::unexpected(std::string("the window's inner size is not positive"));
  if (!settings.program_name.empty()) g_set_prgname(settings.program_name.c_str());
  static std::once_flag named;
  if (!settings.product_name.empty())
    std::call_once(named, [&] { g_set_application_name(settings.product_name.c_str()); });

  auto core = std::make_shared<Core>();
  core->settings = std::move(settings);
  core->assets = std::move(assets);
  core->grants = std::move(grants);
  core->token = gtk::fresh_token();
  return Shell(std::move(core));
}

AppHandle Shell::app() const {
  std::weak_ptr<Core> weak = core_;
  return AppHandle{[weak](std::string event, std::string payload) {
    auto core = weak.lock();
    if (!core) return;
    // A payload that is not JSON would be spliced into the page as code, and one nested too
    // deeply would fail the page's parse of every event around it: neither leaves here.
    if (!bridge::is_json_value(payload)) return;
    gtk::enqueue_emit(core, events::Emission{std::move(event), std::nullopt, std::move(payload)});
  }};
}

std::expected<void, std::string> Shell::run(CommandHandler handler) {
  using namespace gtk;
  auto self = core_;
  {
    std::lock_guard lock(self->mutex);
    if (self->running) return std::unexpected(std::string("the shell is already running"));
    self->running = true;
    self->ended = false;
    ++self->pending_loads;  // the start page
  }
  auto stop = [&] {
    std::lock_guard lock(self->mutex);
    self->running = false;
    self->ended = true;
    self->emits.clear();
    self->drain_posted = false;
    self->changed.notify_all();
  };

  if (!gtk_init_check(nullptr, nullptr)) {
    stop();
    return std::unexpected(std::string("cannot open a display: GTK could not be initialised"));
  }

  Ui ui(self->settings.window.label);
  ui.handler = std::move(handler);
  ui.cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  const WebViewSettings& wv = self->settings.webview;

  // Data folders follow the program name, so local storage survives a restart.
  const std::string data_dir = app_folder(g_get_user_data_dir());
  const std::string cache_dir = app_folder(g_get_user_cache_dir());
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      wv.incognito
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr));
  ui.context = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  // The web view's languages also give its default locale for numbers and dates. Left to
  // itself it turns a process locale of C or POSIX into one without digit grouping.
  const auto languages = web_view_languages();
  std::vector<const gchar*> language_names;
  for (const auto& tag : languages) language_names.push_back(tag.c_str());
  language_names.push_back(nullptr);
  webkit_web_context_set_preferred_languages(ui.context.get(), language_names.data());
  webkit_web_context_register_uri_scheme(
      ui.context.get(), std::string(local_scheme).c_str(), on_scheme_request,
      new std::shared_ptr<Core>(self),
      +[](gpointer p) { delete static_cast<std::shared_ptr<Core>*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ui.context.get());
  // Secure and CORS-enabled: module scripts with "crossorigin" load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(local_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(local_scheme).c_str());

  ui.content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string script = bridge::injected_script(self->token);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ui.content.get(), user_script);
  webkit_user_script_unref(user_script);
  auto* message_data = new std::shared_ptr<Core>(self);
  const std::string signal =
      "script-message-with-reply-received::" + std::string(bridge::handler_name);
  g_signal_connect_data(
      ui.content.get(), signal.c_str(), G_CALLBACK(on_script_message), message_data,
      +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Core>*>(p); },
      GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ui.content.get(), std::string(bridge::handler_name).c_str(), nullptr);

  ui.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ui.context.get(),
                                         "user-content-manager", ui.content.get(), nullptr));
  WebKitSettings* view_settings = webkit_web_view_get_settings(ui.view);
  webkit_settings_set_enable_javascript(view_settings, wv.javascript);
  if (wv.user_agent) webkit_settings_set_user_agent(view_settings, wv.user_agent->c_str());
  webkit_settings_set_enable_developer_extras(view_settings, wv.devtools.value_or(false));
  compat::set_hardware_acceleration(view_settings, wv.hardware_acceleration);
  // WebKitGTK binds no zoom keys and loads no browser extensions of its own: off unless asked.

  auto connect = [&](gpointer instance, const char* name, GCallback callback) {
    g_signal_connect_data(
        instance, name, callback, new std::shared_ptr<Core>(self),
        +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Core>*>(p); },
        GConnectFlags{});
  };
  connect(ui.view, "decide-policy", G_CALLBACK(on_decide_policy));
  connect(ui.view, "load-changed", G_CALLBACK(on_load_changed));

  ui.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_settings(GTK_WINDOW(ui.window), self->settings);
  gtk_container_add(GTK_CONTAINER(ui.window), GTK_WIDGET(ui.view));
  if (wv.zoom_hotkeys)
    g_signal_connect(ui.window, "key-press-event", G_CALLBACK(on_zoom_key), ui.view);
  g_signal_connect(ui.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Ui*>(data)->window_gone = true;
                     gtk_main_quit();
                   }),
                   &ui);
  self->ui = &ui;

  if (self->settings.tray) ui.tray = start_tray(*self->settings.tray);

  // The start page loads once the frame rule is in place.
  ui.filter_store = GObjectPtr<WebKitUserContentFilterStore>::adopt(
      webkit_user_content_filter_store_new((cache_dir + "/content-filters").c_str()));
  webkit_user_content_filter_store_load(ui.filter_store.get(), frame_rules_id().c_str(),
                                        ui.cancellable.get(), on_frame_rules_loaded,
                                        new std::shared_ptr<Core>(self));

  if (self->settings.window.visible) {
    gtk_widget_show_all(ui.window);
  } else {
    gtk_widget_show(GTK_WIDGET(ui.view));
  }

  gtk_main();

  g_cancellable_cancel(ui.cancellable.get());
  ui.tray.reset();
  if (!ui.window_gone) gtk_widget_destroy(ui.window);
  webkit_user_content_manager_unregister_script_message_handler(
      ui.content.get(), std::string(bridge::handler_name).c_str());
  g_signal_handlers_disconnect_by_func(ui.content.get(),
                                       reinterpret_cast<gpointer>(on_script_message), message_data);
  self->ui = nullptr;
  if (!ui.private_filter_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ui.private_filter_dir, ignored);
  }
  // Let the web view's teardown messages reach the helper processes before the context goes.
  for (int turn = 0; turn < 200 && g_main_context_pending(nullptr); ++turn)
    g_main_context_iteration(nullptr, FALSE);
  ui.handler = nullptr;
  stop();
  if (!ui.failure.empty()) return std::unexpected(ui.failure);
  return {};
}

// ----- Control ----------------------------------------------------------------------------------

Control::Control(const Shell& shell) : core_(shell.core_) {}

bool Control::wait_loaded(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(core_->mutex);
    const bool done = core_->changed.wait_until(lock, deadline, [&] {
      return core_->ended ||
             (core_->pending_loads == 0 && !core_->loading && core_->requested_load > 0 &&
              core_->finished_load == core_->requested_load);
    });
    if (!done || core_->ended) return false;
  }
  // WebKit may report a reload from its cache as finished before the page's module scripts
  // have run; the document's own load event comes after them.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const auto complete = eval(
      "if (document.readyState !== 'complete')"
      "  await new Promise(done => window.addEventListener('load', done, {once: true}));"
      "return true;",
      std::max(left, std::chrono::milliseconds(1)));
  return complete && *complete == "true";
}

std::expected<std::string, std::string> Control::eval(std::string_view function_body,
                                                      std::chrono::milliseconds timeout) const {
  using Result = std::expected<std::string, std::string>;
  if (gtk::on_ui_thread())
    return std::unexpected(std::string("eval waits for the UI thread and cannot run on it"));
  {
    std::lock_guard lock(core_->mutex);
    if (core_->ended && !core_->running)
      return std::unexpected(std::string("the shell is not running"));
  }
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  gtk::post(core_, [promise, body = std::string(function_body)](Core& core) {
    if (!core.ui || core.ui->window_gone) {
      promise->set_value(std::unexpected(std::string("the shell is not running")));
      return;
    }
    webkit_web_view_call_async_javascript_function(
        core.ui->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto held = std::unique_ptr<std::shared_ptr<std::promise<Result>>>(
              static_cast<std::shared_ptr<std::promise<Result>>*>(data));
          gtk::GErrorPtr error;
          auto value =
              GObjectPtr<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                  WEBKIT_WEB_VIEW(source), result, error.out()));
          if (!value) {
            (*held)->set_value(std::unexpected(std::string(error.message())));
            return;
          }
          if (jsc_value_is_undefined(value.get())) {
            (*held)->set_value(std::string("null"));
            return;
          }
          gtk::GCharPtr json(jsc_value_to_json(value.get(), 0));
          (*held)->set_value(json.get() ? std::string(json.get()) : std::string("null"));
        },
        new std::shared_ptr<std::promise<Result>>(promise));
  });
  if (future.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(std::string("the script did not finish in time"));
  return future.get();
}

void Control::load(std::string uri) const {
  {
    std::lock_guard lock(core_->mutex);
    ++core_->pending_loads;
  }
  gtk::post(core_, [uri = std::move(uri)](Core& core) { gtk::issue_load(core, uri, false); });
}

void Control::reload() const {
  {
    std::lock_guard lock(core_->mutex);
    ++core_->pending_loads;
  }
  gtk::post(core_, [](Core& core) { gtk::issue_load(core, {}, true); });
}

std::string Control::uri() const {
  std::lock_guard lock(core_->mutex);
  return core_->uri;
}

void Control::close() const {
  gtk::post(core_, [](Core& core) {
    if (core.ui && !core.ui->window_gone) gtk_window_close(GTK_WINDOW(core.ui->window));
  });
}

std::uint64_t Control::handler_calls() const { return core_->handler_calls.load(); }

std::uint64_t Control::refused_navigations() const { return core_->refused_navigations.load(); }

}  // namespace varnek_shell
