// The tray item on a real session bus, read back by a client of our own as a tray host would,
// with a status-notifier watcher of our own that comes and goes.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gtk/tray.hpp"

namespace {

using varnek_shell::TraySettings;
using varnek_shell::gtk::start_tray;
using varnek_shell::gtk::tray_bus_name;
using varnek_shell::gtk::tray_bus_state;
using varnek_shell::gtk::TrayBusState;
using varnek_shell::gtk::TrayItemPtr;

constexpr auto kDeadline = std::chrono::seconds(10);

// Runs the default main context until `done` holds or the deadline passes.
bool run_until(const std::function<bool()>& done) {
  if (done()) return true;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Poll {
    const std::function<bool()>* done;
    GMainLoop* loop;
    std::chrono::steady_clock::time_point until;
  } poll{&done, loop, std::chrono::steady_clock::now() + kDeadline};
  const guint source = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto& p = *static_cast<Poll*>(data);
        if ((*p.done)() || std::chrono::steady_clock::now() > p.until) {
          g_main_loop_quit(p.loop);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &poll);
  g_main_loop_run(loop);
  // The source removed itself unless the loop was quit another way.
  if (GSource* s = g_main_context_find_source_by_id(nullptr, source)) g_source_destroy(s);
  g_main_loop_unref(loop);
  return done();
}

// A connection of its own to the session bus, as another process would have.
struct Client {
  GDBusConnection* connection = nullptr;

  Client() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      ADD_FAILURE() << "no session bus: " << error->message;
      g_error_free(error);
      return;
    }
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) {
      ADD_FAILURE() << "cannot connect: " << error->message;
      g_error_free(error);
    }
  }
  ~Client() {
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls asynchronously and runs the loop meanwhile, since the item answers on this thread.
  // Returns the reply (owned) or null, with the error text in `error_text`.
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* params, std::string* error_text = nullptr) {
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } pending;
    g_dbus_connection_call(
        connection, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& p = *static_cast<Pending*>(data);
          GError* error = nullptr;
          p.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (p.reply == nullptr) {
            p.error = error->message;
            g_error_free(error);
          }
          p.done = true;
        },
        &pending);
    run_until([&] { return pending.done; });
    if (!pending.done) ADD_FAILURE() << method << " got no answer";
    if (error_text != nullptr) *error_text = pending.error;
    return pending.reply;
  }

  bool has_owner(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()));
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  // The property's value (owned), or null.
  GVariant* property(const std::string& dest, const std::string& name) {
    GVariant* reply = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::string string_property(const std::string& dest, const std::string& name) {
    GVariant* value = property(dest, name);
    if (value == nullptr) return "<missing>";
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(value, nullptr)
                          : "<type " + std::string(g_variant_get_type_string(value)) + ">";
    g_variant_unref(value);
    return out;
  }
};

// A status-notifier watcher of our own: owns the watcher's name on a connection of its own and
// records every item that registers. Items of other processes on the bus may register too.
class TestWatcher {
 public:
  TestWatcher() : client_() {
    static const char xml[] = R"(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      </interface></node>)";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          static_cast<TestWatcher*>(data)->registered_.emplace_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object_id_ =
        g_dbus_connection_register_object(client_.connection, "/StatusNotifierWatcher",
                                          node_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_id_ = g_bus_own_name_on_connection(
        client_.connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<TestWatcher*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
    EXPECT_TRUE(run_until([&] { return owned_; })) << "the watcher's name is taken";
  }
  ~TestWatcher() {
    g_bus_unown_name(owner_id_);
    g_dbus_connection_unregister_object(client_.connection, object_id_);
    g_dbus_node_info_unref(node_);
  }
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  [[nodiscard]] int count(const std::string& service) const {
    int n = 0;
    for (const auto& s : registered_) n += s == service ? 1 : 0;
    return n;
  }

 private:
  Client client_;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint owner_id_ = 0;
  bool owned_ = false;
  std::vector<std::string> registered_;
};

// A 32x32 icon with a distinct value in every channel of every pixel.
TraySettings test_settings() {
  TraySettings s;
  s.id = "main-tray";
  s.title = "Tray title";
  s.tooltip = "VARNEK EDR";
  s.icon_rgba.resize(32 * 32 * 4);
  for (std::size_t i = 0; i < 32 * 32; ++i) {
    s.icon_rgba[i * 4] = static_cast<std::uint8_t>(i);
    s.icon_rgba[i * 4 + 1] = static_cast<std::uint8_t>(i >> 2);
    s.icon_rgba[i * 4 + 2] = static_cast<std::uint8_t>(255 - i % 256);
    s.icon_rgba[i * 4 + 3] = static_cast<std::uint8_t>(i % 7 * 40);
  }
  // One half-transparent pixel at (x 5, y 2) to look at by hand.
  const std::size_t at = (2 * 32 + 5) * 4;
  s.icon_rgba[at] = 0x11;
  s.icon_rgba[at + 1] = 0x22;
  s.icon_rgba[at + 2] = 0x33;
  s.icon_rgba[at + 3] = 0x80;
  return s;
}

TrayItemPtr start_published(const TraySettings& settings, Client& client) {
  TrayItemPtr item = start_tray(settings);
  EXPECT_TRUE(run_until([&] { return tray_bus_state(*item) != TrayBusState::connecting; }));
  EXPECT_EQ(tray_bus_state(*item), TrayBusState::published);
  EXPECT_TRUE(client.has_owner(tray_bus_name(*item)));
  return item;
}

TEST(TrayItem, TakesAStatusNotifierNameOfItsProcess) {
  Client client;
  const TraySettings settings = test_settings();
  TrayItemPtr first = start_published(settings, client);
  TrayItemPtr second = start_published(settings, client);
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(tray_bus_name(*first).rfind(prefix, 0), 0u) << tray_bus_name(*first);
  EXPECT_EQ(tray_bus_name(*second).rfind(prefix, 0), 0u) << tray_bus_name(*second);
  EXPECT_NE(tray_bus_name(*first), tray_bus_name(*second));
}

TEST(TrayItem, PropertiesReadBackOverTheBus) {
  Client client;
  const TraySettings settings = test_settings();
  TrayItemPtr item = start_published(settings, client);
  const std::string name = tray_bus_name(*item);

  struct Case {
    const char* property;
    const char* value;
  };
  for (const Case& c :
       {Case{"Category", "ApplicationStatus"}, Case{"Id", "main-tray"}, Case{"Title", "Tray title"},
        Case{"Status", "Active"}, Case{"IconName", ""}, Case{"Menu", "/"}}) {
    EXPECT_EQ(client.string_property(name, c.property), c.value) << c.property;
  }

  GVariant* is_menu = client.property(name, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  GVariant* tooltip = client.property(name, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  ASSERT_STREQ(g_variant_get_type_string(tooltip), "(sa(iiay)ss)");
  const gchar* tip_title = nullptr;
  const gchar* tip_text = nullptr;
  g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip_title, &tip_text);
  EXPECT_STREQ(tip_title, "VARNEK EDR");
  EXPECT_STREQ(tip_text, "");
  g_variant_unref(tooltip);

  GVariant* pixmaps = client.property(name, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_STREQ(g_variant_get_type_string(pixmaps), "a(iiay)");
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(
      g_variant_get_fixed_array(bytes, &size, sizeof(std::uint8_t)));
  ASSERT_EQ(size, 4096u);
  // ARGB32 in network byte order: A, R, G, B, rows top to bottom.
  const std::size_t at = (2 * 32 + 5) * 4;
  EXPECT_EQ(data[at], 0x80);
  EXPECT_EQ(data[at + 1], 0x11);
  EXPECT_EQ(data[at + 2], 0x22);
  EXPECT_EQ(data[at + 3], 0x33);
  for (std::size_t i = 0; i < 4096; i += 4) {
    ASSERT_EQ(data[i], settings.icon_rgba[i + 3]) << "alpha of pixel " << i / 4;
    ASSERT_EQ(data[i + 1], settings.icon_rgba[i]) << "red of pixel " << i / 4;
    ASSERT_EQ(data[i + 2], settings.icon_rgba[i + 1]) << "green of pixel " << i / 4;
    ASSERT_EQ(data[i + 3], settings.icon_rgba[i + 2]) << "blue of pixel " << i / 4;
  }
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
}

TEST(TrayItem, ClicksAndScrollsAreAcceptedAndIgnored) {
  Client client;
  TrayItemPtr item = start_published(test_settings(), client);
  const std::string name = tray_bus_name(*item);
  struct Case {
    const char* method;
    GVariant* (*args)();
  };
  for (const Case& c : {Case{"Activate", [] { return g_variant_new("(ii)", 10, 20); }},
                        Case{"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }},
                        Case{"ContextMenu", [] { return g_variant_new("(ii)", 10, 20); }},
                        Case{"Scroll", [] { return g_variant_new("(is)", -120, "vertical"); }}}) {
    std::string error;
    GVariant* reply = client.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                  c.method, c.args(), &error);
    ASSERT_NE(reply, nullptr) << c.method << ": " << error;
    EXPECT_STREQ(g_variant_get_type_string(reply), "()") << c.method;
    g_variant_unref(reply);
  }
  // The item is still there and unchanged afterwards.
  EXPECT_EQ(client.string_property(name, "Status"), "Active");
}

TEST(TrayItem, RegistersWithAWatcherAlreadyPresent) {
  Client client;
  TestWatcher watcher;
  TrayItemPtr item = start_published(test_settings(), client);
  const std::string name = tray_bus_name(*item);
  EXPECT_TRUE(run_until([&] { return watcher.count(name) == 1; }));
  EXPECT_EQ(watcher.count(name), 1);
}

TEST(TrayItem, RegistersAgainWheneverAWatcherAppears) {
  Client client;
  TrayItemPtr item = start_published(test_settings(), client);
  const std::string name = tray_bus_name(*item);
  for (int round = 0; round < 3; ++round) {
    TestWatcher watcher;  // appears after the item, then goes away at the end of the round
    EXPECT_TRUE(run_until([&] { return watcher.count(name) == 1; })) << "round " << round;
    EXPECT_EQ(watcher.count(name), 1) << "round " << round;
  }
}

TEST(TrayItem, DestroyingTheItemReleasesItsName) {
  Client client;
  std::string name;
  {
    TestWatcher watcher;
    TrayItemPtr item = start_published(test_settings(), client);
    name = tray_bus_name(*item);
    ASSERT_TRUE(run_until([&] { return watcher.count(name) == 1; }));
    item.reset();
    // Released before the item's destructor returned.
    EXPECT_FALSE(client.has_owner(name));
    std::string error;
    GVariant* gone =
        client.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), &error);
    EXPECT_EQ(gone, nullptr);
    if (gone != nullptr) g_variant_unref(gone);
  }
  // A watcher appearing after the item is gone hears nothing from it, and the main context
  // handles the name change without touching the destroyed item.
  TestWatcher late;
  EXPECT_TRUE(client.has_owner("org.kde.StatusNotifierWatcher"));
  EXPECT_EQ(late.count(name), 0);
}

}  // namespace
