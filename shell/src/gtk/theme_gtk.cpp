// Which variant of its theme the toolkit draws in. A select's open list and the context menu are
// drawn by the toolkit over the page, so with no theme of the window's own they follow the page
// when it is dark; a light page leaves the system's choice.
#include "gtk/ui.hpp"
#include "gtk/user_data.hpp"

namespace varnek_shell::gtk {

namespace {

constexpr const char* kPreferDarkProperty = "gtk-application-prefer-dark-theme";

gboolean toolkit_prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), kPreferDarkProperty, &dark, nullptr);
  return dark;
}

// The system's choice, as it stood before the shell first made one of its own.
bool system_prefers_dark() {
  static const bool dark = toolkit_prefers_dark() != FALSE;
  return dark;
}

void prefer_dark(bool dark) {
  system_prefers_dark();
  // Left alone when unchanged: a value set here would also hide later changes of the system's.
  if ((toolkit_prefers_dark() != FALSE) == dark) return;
  g_object_set(gtk_settings_get_default(), kPreferDarkProperty, dark ? TRUE : FALSE, nullptr);
}

// Dark: the root asks for a dark scheme, or the first of body and root with a background of its
// own has a dark one.
constexpr std::string_view kPageIsDark = R"JS((() => {
  const scheme = getComputedStyle(document.documentElement).colorScheme;
  if (scheme === 'dark' || scheme === 'only dark') return true;
  for (const node of [document.body, document.documentElement]) {
    if (!node) continue;
    const channels = (getComputedStyle(node).backgroundColor.match(/[\d.]+/g) || []).map(Number);
    if (channels.length < 3 || channels[3] === 0) continue;
    return 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2] < 128;
  }
  return false;
})())JS";

void on_page_looked_at(GObject* source, GAsyncResult* result, gpointer data) {
  const auto self = CoreData::take(data);
  ErrorPtr error;
  const auto value = ObjectPtr<JSCValue>::adopt(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  if (!value || !live_ui(**self)) return;
  prefer_dark(jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get()));
}

}  // namespace

void apply_toolkit_theme(const WindowSettings& window) {
  prefer_dark(window.theme ? *window.theme == Theme::Dark : system_prefers_dark());
}

void follow_page_theme(const std::shared_ptr<detail::Core>& core) {
  const Ui* ui = live_ui(*core);
  if (!ui || core->settings.window.theme) return;
  // In a world of its own: the page's scripts neither see the look nor change what it finds.
  webkit_web_view_evaluate_javascript(
      ui->view, kPageIsDark.data(), static_cast<gssize>(kPageIsDark.size()), "varnek-theme",
      nullptr, ui->cancellable.get(), on_page_looked_at, CoreData::give(core));
}

}  // namespace varnek_shell::gtk
