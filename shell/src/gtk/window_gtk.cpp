// The shell on GTK 3 and WebKitGTK: the window with its web view, from the settings, and the run
// of the main loop that shows it. The other concerns of a run live beside this file.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "gtk/compat.hpp"
#include "gtk/ui.hpp"

namespace varnek_shell::gtk {

namespace {

using detail::Core;

// Builds 64 lowercase hex characters from 32 draws of the random device, using only the low 8 bits
// of each draw, low nibble first: a draw ending in 0xA7 adds "7a".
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

// Ctrl with "+", "-" or "0" zooms the page, when the settings ask for zoom keys.
gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  // Control must be the only modifier held: Ctrl+Alt+"+" fails this test and the key goes on to
  // the web view.
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  const double level = webkit_web_view_get_zoom_level(view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      // Each press multiplies the level by 1.1 and caps it at 5.0: 1.0 becomes 1.1, then 1.21; a
      // level of 4.8 becomes 5.0, not 5.28.
      webkit_web_view_set_zoom_level(view, std::min(level * 1.1, 5.0));
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      // Dividing by 1.1 mirrors the zoom-in step, with 0.2 as the floor; returning TRUE keeps the
      // page from also seeing the key.
      webkit_web_view_set_zoom_level(view, std::max(level / 1.1, 0.2));
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: webkit_web_view_set_zoom_level(view, 1.0); return TRUE;
    default: return FALSE;
  }
}

void apply_size_hints(GtkWindow* window, const WindowSettings& w) {
  gtk_window_set_default_size(window, static_cast<gint>(w.inner_size.width),
                              static_cast<gint>(w.inner_size.height));
  GdkGeometry hints{};
  // Only the bounds the settings give enter the mask, so a window with a minimum but no maximum
  // can still grow freely.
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
  // With neither bound set, no geometry hints are applied at all.
  if (mask)
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void apply_icon(GtkWindow* window, const IconRgba& icon) {
  // The same size test as the tray's icon: a 16x16 icon needs exactly 1024 bytes, and anything
  // else leaves the window with the toolkit's default icon.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() !=
          static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return;
  const BytesPtr pixels = BytesPtr::adopt(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  // Straight RGBA with alpha, 8 bits per channel and width * 4 bytes per row, so rows have no
  // padding.
  const auto pixbuf = ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
  gtk_window_set_icon(window, pixbuf.get());
  // Also set as the default icon, so later toplevels such as dialogs carry it too.
  gtk_window_set_default_icon(pixbuf.get());
}

void apply_window_settings(GtkWindow* window, const ShellSettings& settings) {
  const WindowSettings& w = settings.window;
  gtk_window_set_title(window, w.title.c_str());
  apply_size_hints(window, w);
  gtk_window_set_resizable(window, w.resizable);
  gtk_window_set_decorated(window, w.decorations);
  gtk_window_set_deletable(window, w.closable);
  gtk_window_set_accept_focus(window, w.focusable);
  gtk_window_set_focus_on_map(window, w.focus);
  gtk_window_set_keep_above(window, w.always_on_top);
  gtk_window_set_keep_below(window, w.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, w.skip_taskbar);
  if (w.visible_on_all_workspaces) gtk_window_stick(window);
  // An explicit position needs both coordinates; with only one of them the window falls back to
  // centring when that is asked for.
  if (w.x && w.y) {
    gtk_window_move(window, static_cast<gint>(*w.x), static_cast<gint>(*w.y));
  } else if (w.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (w.maximized) gtk_window_maximize(window);
  if (w.fullscreen) gtk_window_fullscreen(window);
  if (w.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    // Without an RGBA visual on the screen the window keeps its opaque visual, and only
    // app-paintable is set.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }
  apply_toolkit_theme(w);
  apply_icon(window, settings.window_icon);
}

// The user's languages as web language tags ("de_DE.UTF-8" gives "de-DE"), without C and
// POSIX, which name no language; "en-US" when nothing else is left.
std::vector<std::string> web_view_languages() {
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
    std::string tag(*name);
    // find_first_of gives npos when there is no "." or "@", and min turns that into size(), so
    // erase removes nothing; "sr@latin" becomes "sr".
    tag.erase(std::min(tag.find_first_of(".@"), tag.size()));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    // Glib lists variants such as "de_DE.UTF-8", "de_DE" and "de"; the first two both give
    // "de-DE", so only "de-DE" and then "de" are kept, in that order.
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  }
  if (tags.empty()) tags.emplace_back("en-US");
  return tags;
}

std::string app_folder(const gchar* base) {
  const gchar* name = g_get_prgname();
  // With no program name set, the folder is named "varnek-shell" under `base`.
  const CharPtr path(g_build_filename(base, name ? name : "varnek-shell", nullptr));
  return path.get();
}

// ----- the steps of a run ---------------------------------------------------------------------

std::expected<void, std::string> begin_run(Core& core) {
  std::lock_guard lock(core.mutex);
  // The check and the flag are set under the same lock, so two threads calling run at once cannot
  // both start.
  if (core.running) return std::unexpected(std::string("the shell is already running"));
  core.running = true;
  core.ended = false;
  // Counts the start page as a load still to come before it is issued.
  ++core.pending_loads;  // the start page
  return {};
}

void end_run(Core& core) {
  std::lock_guard lock(core.mutex);
  core.running = false;
  core.ended = true;
  // Events queued for a run that has ended are dropped, and everyone waiting on `changed` wakes to
  // see `ended`.
  core.emits.clear();
  core.drain_posted = false;
  core.changed.notify_all();
}

// The web context: data folders, languages and the local scheme.
void make_context(Ui& ui, const std::shared_ptr<Core>& core, const std::string& cache_dir) {
  // Data folders follow the program name, so local storage survives a restart.
  const std::string data_dir = app_folder(g_get_user_data_dir());
  // An incognito view keeps nothing on disk; otherwise its data and cache go to per-program
  // folders.
  const auto manager = ObjectPtr<WebKitWebsiteDataManager>::adopt(
      core->settings.webview.incognito
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr));
  ui.context = ObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  // The web view's languages also give its default locale for numbers and dates. Left to
  // itself it turns a process locale of C or POSIX into one without digit grouping.
  const auto languages = web_view_languages();
  std::vector<const gchar*> language_names;
  for (const auto& tag : languages) language_names.push_back(tag.c_str());
  // The list handed to WebKit must end with a null pointer; its strings point into `languages`,
  // which lives until the function returns.
  language_names.push_back(nullptr);
  webkit_web_context_set_preferred_languages(ui.context.get(), language_names.data());
  register_local_scheme(ui.context.get(), core);
}

void make_view(Ui& ui, const std::shared_ptr<Core>& core) {
  // The content manager exists before the view, so the bridge is connected to it before the page
  // can run any script.
  ui.content = ObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  connect_bridge(ui, core);
  ui.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ui.context.get(),
                                         "user-content-manager", ui.content.get(), nullptr));
  const WebViewSettings& wv = core->settings.webview;
  WebKitSettings* view_settings = webkit_web_view_get_settings(ui.view);
  webkit_settings_set_enable_javascript(view_settings, wv.javascript);
  if (wv.user_agent) webkit_settings_set_user_agent(view_settings, wv.user_agent->c_str());
  webkit_settings_set_enable_developer_extras(view_settings, wv.devtools.value_or(false));
  compat::set_hardware_acceleration(view_settings, wv.hardware_acceleration);
  // WebKitGTK binds no zoom keys and loads no browser extensions of its own: off unless asked.
  connect_navigation(ui, core);
}

void make_window(Ui& ui, const Core& core) {
  ui.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_settings(GTK_WINDOW(ui.window), core.settings);
  gtk_container_add(GTK_CONTAINER(ui.window), GTK_WIDGET(ui.view));
  if (core.settings.webview.zoom_hotkeys)
    g_signal_connect(ui.window, "key-press-event", G_CALLBACK(on_zoom_key), ui.view);
  // The handler reads `ui` through a raw pointer, which holds only because `ui` lives in
  // Shell::run until gtk_main returns.
  g_signal_connect(ui.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Ui*>(data)->window_gone = true;
                     // Closing the window ends the main loop, and `window_gone` then tells
                     // tear_down not to destroy it a second time.
                     gtk_main_quit();
                   }),
                   &ui);
}

void show_window(const Ui& ui, const Core& core) {
  if (core.settings.window.visible) {
    gtk_widget_show_all(ui.window);
  } else {
    // A hidden window still gets its view marked visible, so the page appears as soon as the
    // window is shown.
    gtk_widget_show(GTK_WIDGET(ui.view));
  }
}

void tear_down(Ui& ui, Core& core) {
  // Cancelling first stops pending asynchronous work from calling back into a `ui` that is being
  // dismantled.
  g_cancellable_cancel(ui.cancellable.get());
  // The tray goes before the window, releasing its bus name while the run still holds the main
  // context.
  ui.tray.reset();
  ui.popup_style.reset();
  if (!ui.window_gone) gtk_widget_destroy(ui.window);
  disconnect_bridge(ui);
  // From here on live_ui returns null, so later posts find no window to touch.
  core.ui = nullptr;
  if (!ui.private_filter_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ui.private_filter_dir, ignored);
  }
  // Let the web view's teardown messages reach the helper processes before the context goes.
  for (int turn = 0; turn < 200 && g_main_context_pending(nullptr); ++turn)
    g_main_context_iteration(nullptr, FALSE);
  // The handler is dropped last, after the drained events have had their chance to call it.
  ui.handler = nullptr;
}

}  // namespace
}  // namespace varnek_shell::gtk

namespace varnek_shell {

using detail::Core;

Shell::Shell(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Shell::Shell(Shell&&) noexcept = default;
Shell& Shell::operator=(Shell&&) noexcept = default;
Shell::~Shell() = default;

std::expected<Shell, std::string> Shell::create(ShellSettings settings, AssetTable assets,
                                                GrantTable grants) {
  if (settings.window.label.empty()) return std::unexpected(std::string("the window has no label"));
  if (settings.window.inner_size.width <= 0 || settings.window.inner_size.height <= 0)
    return std::unexpected(std::string("the window's inner size is not positive"));
  // Set before any folder is built, since the data and cache folders take their names from it.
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

std::expected<void, std::string> Shell::run(CommandHandler handler) {
  using namespace gtk;
  // A copy of the shared state, so callbacks that hold references to it cannot outlive it during
  // the run.
  const auto self = core_;
  if (auto begun = begin_run(*self); !begun) return begun;
  if (!gtk_init_check(nullptr, nullptr)) {
    // The running flag must be cleared here, or every later call to run would fail as already
    // running.
    end_run(*self);
    return std::unexpected(std::string("cannot open a display: GTK could not be initialised"));
  }

  Ui ui(self->settings.window.label);
  ui.handler = std::move(handler);
  ui.cancellable = ObjectPtr<GCancellable>::adopt(g_cancellable_new());
  const std::string cache_dir = app_folder(g_get_user_cache_dir());
  make_context(ui, self, cache_dir);
  make_view(ui, self);
  make_window(ui, *self);
  // Published only once the window exists, so code that reaches the run through `core.ui` always
  // finds a window and view.
  self->ui = &ui;
  if (self->settings.tray) ui.tray = start_tray(*self->settings.tray);
  start_frame_rules(self, cache_dir);  // the start page loads once the frame rule is in place
  show_window(ui, *self);

  // Blocks until the window's destroy handler quits the loop.
  gtk_main();

  tear_down(ui, *self);
  end_run(*self);
  // A failure recorded during the run is reported only after teardown, so the state is reset
  // either way.
  if (!ui.failure.empty()) return std::unexpected(ui.failure);
  return {};
}

}  // namespace varnek_shell
