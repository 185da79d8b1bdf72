// How the toolkit draws the window and what it puts over the page. The window's frame is in the
// window's own theme, or the system's light or dark choice when it has none. A select's open
// list and the context menu are drawn by the toolkit over the page, so with no theme of the
// window's own a dark page gets them in its colours: a style for the web view's pop-ups only.
#include <regex>
#include <string>
#include <vector>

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

// Null for a light page. For a dark one (the root asks for a dark scheme, or the first of body
// and root with a background of its own has a dark one): the ground, text and border colours of
// its first select, or else of the page, for the list that the select opens.
constexpr std::string_view kPopupColours = R"JS((() => {
  const channels = (colour) => (colour.match(/[\d.]+/g) || []).map(Number);
  const opaque = (colour) => { const c = channels(colour); return c.length >= 3 && c[3] !== 0; };
  let ground = null;
  for (const node of [document.body, document.documentElement]) {
    if (node && opaque(getComputedStyle(node).backgroundColor)) {
      ground = getComputedStyle(node);
      break;
    }
  }
  const scheme = getComputedStyle(document.documentElement).colorScheme;
  const dark = scheme === 'dark' || scheme === 'only dark' || (ground && (() => {
    const c = channels(ground.backgroundColor);
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2] < 128;
  })());
  if (!dark) return null;
  const select = document.querySelector('select');
  const own = select && getComputedStyle(select);
  const look = own && opaque(own.backgroundColor) ? own : ground;
  if (!look) return ['rgb(30, 30, 30)', 'rgb(230, 230, 230)', 'rgb(70, 70, 70)'];
  const border = parseFloat(look.borderTopWidth) > 0 ? look.borderTopColor : look.color;
  return [look.backgroundColor, look.color, border];
})())JS";

// The web view's pop-ups are windows attached to it, so these rules reach nothing else.
std::string popup_css(const std::string& ground, const std::string& text,
                      const std::string& border) {
  const std::string marked = "mix(" + ground + ", " + text + ", 0.2)";
  return "webkitwebview window treeview.view, webkitwebview window menu {\n"
         "  background-color: " +
         ground + ";\n  color: " + text +
         ";\n}\n"
         "webkitwebview window treeview.view:selected, webkitwebview window menuitem:hover {\n"
         "  background-color: " +
         marked + ";\n  color: " + text +
         ";\n}\n"
         "webkitwebview window .frame, webkitwebview window menu {\n  border-color: " +
         border + ";\n}\n";
}

// The three colours as the web view writes computed colours, or nothing: only such text is
// put into the style sheet.
std::optional<std::vector<std::string>> colours_of(JSCValue* value) {
  if (!value || !jsc_value_is_array(value)) return std::nullopt;
  static const std::regex colour(R"(rgba?\([0-9., ]+\))");
  std::vector<std::string> colours;
  for (guint i = 0; i < 3; ++i) {
    const auto item = ObjectPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(value, i));
    if (!item || !jsc_value_is_string(item.get())) return std::nullopt;
    const CharPtr text(jsc_value_to_string(item.get()));
    if (!text || !std::regex_match(text.get(), colour)) return std::nullopt;
    colours.emplace_back(text.get());
  }
  return colours;
}

void style_popups(Ui& ui, const std::optional<std::vector<std::string>>& colours) {
  if (!colours) {
    ui.popup_style.reset();
    return;
  }
  if (!ui.popup_style) {
    ui.popup_style.reset(gtk_css_provider_new());
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(ui.popup_style.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const auto css = popup_css((*colours)[0], (*colours)[1], (*colours)[2]);
  gtk_css_provider_load_from_data(ui.popup_style.get(), css.c_str(),
                                  static_cast<gssize>(css.size()), nullptr);
}

void on_page_looked_at(GObject* source, GAsyncResult* result, gpointer data) {
  const auto self = CoreData::take(data);
  ErrorPtr error;
  const auto value = ObjectPtr<JSCValue>::adopt(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  Ui* ui = live_ui(**self);
  if (!value || !ui) return;
  style_popups(*ui, colours_of(value.get()));
}

}  // namespace

void remove_screen_style(GtkCssProvider* provider) {
  gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                               GTK_STYLE_PROVIDER(provider));
  g_object_unref(provider);
}

void apply_toolkit_theme(const WindowSettings& window) {
  prefer_dark(window.theme ? *window.theme == Theme::Dark : system_prefers_dark());
}

void follow_page_theme(const std::shared_ptr<detail::Core>& core) {
  const Ui* ui = live_ui(*core);
  if (!ui || core->settings.window.theme) return;
  // In a world of its own: the page's scripts neither see the look nor change what it finds.
  webkit_web_view_evaluate_javascript(
      ui->view, kPopupColours.data(), static_cast<gssize>(kPopupColours.size()), "varnek-theme",
      nullptr, ui->cancellable.get(), on_page_looked_at, CoreData::give(core));
}

}  // namespace varnek_shell::gtk
