// The tray icon as a StatusNotifierItem of our own, over GIO's GDBus. Hosts find it through the
// status-notifier watcher; it has no menu and ignores clicks, so it only shows icon and tooltip.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "gtk/handle.hpp"
#include "gtk/tray.hpp"

namespace varnek_shell::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// Properties that never change once published are still declared, so that hosts which ask for
// them get a well-typed empty answer instead of an error.
constexpr const char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// What the bus object answers with. Owned by the object's registration, which frees it only
// once no call is in flight.
struct Published {
  std::string id;
  std::string title;
  std::string tooltip;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// D-Bus strings must be UTF-8; a bad byte in a setting becomes U+FFFD rather than a refused value.
std::string valid_utf8(const std::string& text) {
  const CharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return fixed.get();
}

GVariant* pixmaps(const Published& p) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!p.argb.empty()) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError** error, gpointer user_data) {
  const auto& p = *static_cast<const Published*>(user_data);
  const std::string_view n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(p.id.c_str());
  if (n == "Title") return g_variant_new_string(p.title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "IconPixmap") return pixmaps(p);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), p.tooltip.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // "/" is D-Bus's "no object": the item has no menu to export.
  if (n == "Menu") return g_variant_new_object_path("/");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", name);
  return nullptr;
}

// Clicks, the context-menu request and scrolling are accepted and do nothing.
void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {method_call, get_property, nullptr, {}};

GDBusInterfaceInfo* interface_info() {
  // Parsed once per process; the constant is ours, so it always parses.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return g_dbus_node_info_lookup_interface(node, kItemInterface);
}

std::string next_bus_name() {
  static std::atomic<unsigned> counter{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  ErrorPtr error;
  const VariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (reply) return;
  // A watcher that went away between appearing and our call is no fault of anyone's.
  if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
      !g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
      !g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    g_warning("tray: the status-notifier watcher refused the item: %s", error_text(error));
}

}  // namespace

class TrayItem {
 public:
  explicit TrayItem(const TraySettings& settings)
      : bus_name_(next_bus_name()),
        cancellable_(ObjectPtr<GCancellable>::adopt(g_cancellable_new())),
        published_(std::make_unique<Published>()) {
    Published* p = published_.get();
    p->id = valid_utf8(settings.id);
    p->title = valid_utf8(settings.title);
    p->tooltip = valid_utf8(settings.tooltip);
    p->argb = rgba_to_sni_argb(settings.icon_width, settings.icon_height, settings.icon_rgba);
    if (p->argb.empty()) {
      g_warning("tray: icon of %dx%d with %zu bytes is not RGBA; the item shows no pixmap",
                settings.icon_width, settings.icon_height, settings.icon_rgba.size());
    } else {
      p->width = settings.icon_width;
      p->height = settings.icon_height;
    }

    // A connection of the item's own: the object path is fixed by the protocol, so two items
    // cannot share one connection, and closing it takes everything of the item off the bus.
    ErrorPtr error;
    const CharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) {
      g_debug("tray: no session bus (%s); the tray icon is not shown", error_text(error));
      state_ = TrayBusState::OffBus;
      return;
    }
    connecting_ = new Connecting{this};
    g_dbus_connection_new_for_address(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_.get(), &TrayItem::on_connected, connecting_);
  }

  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  ~TrayItem() {
    g_cancellable_cancel(cancellable_.get());
    if (connecting_ != nullptr) connecting_->item = nullptr;
    if (watcher_id_ != 0) g_bus_unwatch_name(watcher_id_);
    // Releases the name with a blocking call, so it is gone from the bus on return.
    if (owner_id_ != 0) g_bus_unown_name(owner_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(connection_.get(), object_id_);
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

  [[nodiscard]] TrayBusState state() const { return state_; }
  [[nodiscard]] const std::string& bus_name() const { return bus_name_; }

 private:
  // The connect callback's link to the item; the item cuts it when it goes first.
  struct Connecting {
    TrayItem* item;
  };

  static TrayItem& self(gpointer data) { return *static_cast<TrayItem*>(data); }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* link = static_cast<Connecting*>(data);
    TrayItem* item = link->item;
    delete link;
    ErrorPtr error;
    auto connection = ObjectPtr<GDBusConnection>::adopt(
        g_dbus_connection_new_for_address_finish(result, error.out()));
    if (item == nullptr) return;  // the item is gone already
    item->connecting_ = nullptr;
    if (!connection) {
      g_debug("tray: cannot reach the session bus (%s); the tray icon is not shown",
              error_text(error));
      item->state_ = TrayBusState::OffBus;
      return;
    }
    item->publish(std::move(connection));
  }

  // The object is exported before the name is asked for, so it answers as soon as anyone can
  // see the name.
  void publish(ObjectPtr<GDBusConnection> connection) {
    connection_ = std::move(connection);
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
    ErrorPtr error;
    object_id_ = g_dbus_connection_register_object(
        connection_.get(), kItemPath, interface_info(), &kVTable, published_.get(),
        [](gpointer p) { delete static_cast<Published*>(p); }, error.out());
    if (object_id_ == 0) {
      g_warning("tray: cannot publish %s: %s", kItemPath, error_text(error));
      state_ = TrayBusState::OffBus;
      return;
    }
    (void)published_.release();  // the registration owns it now
    owner_id_ = g_bus_own_name_on_connection(
        connection_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        &TrayItem::on_name_acquired, &TrayItem::on_name_lost, this, nullptr);
    watcher_id_ = g_bus_watch_name_on_connection(
        connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        &TrayItem::on_watcher_appeared, &TrayItem::on_watcher_vanished, this, nullptr);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    TrayItem& item = self(data);
    item.name_owned_ = true;
    item.state_ = TrayBusState::Published;
    item.register_with_watcher();
  }

  // Also the answer when the bus goes away under the item.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    TrayItem& item = self(data);
    g_debug("tray: the bus name %s is not ours; the tray icon is not shown",
            item.bus_name_.c_str());
    item.name_owned_ = false;
    item.state_ = TrayBusState::OffBus;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    TrayItem& item = self(data);
    item.watcher_present_ = true;
    item.register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    self(data).watcher_present_ = false;
  }

  // Once per appearance of a watcher while the name is ours: a restarted watcher forgets items.
  void register_with_watcher() {
    if (!name_owned_ || !watcher_present_) return;
    g_dbus_connection_call(connection_.get(), kWatcherName, kWatcherPath, kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_.get(),
                           on_registered, nullptr);
  }

  std::string bus_name_;
  ObjectPtr<GCancellable> cancellable_;
  std::unique_ptr<Published> published_;  // until the object's registration takes it
  Connecting* connecting_ = nullptr;
  ObjectPtr<GDBusConnection> connection_;
  guint owner_id_ = 0;
  guint watcher_id_ = 0;
  guint object_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  TrayBusState state_ = TrayBusState::Connecting;
};

void TrayItemDeleter::operator()(TrayItem* item) const { delete item; }

TrayItemPtr start_tray(const TraySettings& settings) { return TrayItemPtr(new TrayItem(settings)); }

TrayBusState tray_bus_state(const TrayItem& item) { return item.state(); }

const std::string& tray_bus_name(const TrayItem& item) { return item.bus_name(); }

std::vector<std::uint8_t> rgba_to_sni_argb(int width, int height,
                                           const std::vector<std::uint8_t>& rgba) {
  if (width <= 0 || height <= 0) return {};
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> argb(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

}  // namespace varnek_shell::gtk
