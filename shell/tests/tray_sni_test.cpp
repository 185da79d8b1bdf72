// The tray item on a real session bus, read back by a client of our own as a tray host would,
// with a status-notifier watcher of our own that comes and goes.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gtk/handle.hpp"
#include "gtk/tray.hpp"

namespace {

using varnek_shell::TraySettings;
using varnek_shell::gtk::CharPtr;
using varnek_shell::gtk::error_text;
using varnek_shell::gtk::ErrorPtr;
using varnek_shell::gtk::Handle;
using varnek_shell::gtk::ObjectPtr;
using varnek_shell::gtk::start_tray;
using varnek_shell::gtk::tray_bus_name;
using varnek_shell::gtk::tray_bus_state;
using varnek_shell::gtk::TrayBusState;
using varnek_shell::gtk::TrayItemPtr;
using varnek_shell::gtk::VariantPtr;

// Every wait in this file ends after this deadline, so a test that gets no answer on the bus fails
// instead of stalling the run.
constexpr auto kDeadline = std::chrono::seconds(10);

// Runs the default main context until `done` holds or the deadline passes.
bool run_until(const std::function<bool()>& done) {
  // A condition that already holds skips the loop entirely.
  if (done()) return true;
  // The loop runs the default main context, so the tray item's handlers and this file's D-Bus
  // callbacks keep being dispatched between checks.
  const Handle<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
  // Lives on this frame and reaches the timeout by pointer; the timeout is destroyed below if
  // still attached, before this frame goes away.
  struct Poll {
    const std::function<bool()>* done;
    GMainLoop* loop;
    std::chrono::steady_clock::time_point until;
  } poll{&done, loop.get(), std::chrono::steady_clock::now() + kDeadline};
  // Checks the condition about every 5 ms; the captureless lambda converts to a plain GSourceFunc.
  const guint source = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto& p = *static_cast<Poll*>(data);
        // Quitting at the deadline as well as on success keeps a stuck test bounded.
        if ((*p.done)() || std::chrono::steady_clock::now() > p.until) {
          g_main_loop_quit(p.loop);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &poll);
  // Returns only after the timeout has called g_main_loop_quit.
  g_main_loop_run(loop.get());
  // The source removed itself unless the loop was quit another way.
  if (GSource* s = g_main_context_find_source_by_id(nullptr, source)) g_source_destroy(s);
  // Asked once more, so a condition that became true in the last round still counts.
  return done();
}

// A connection of its own to the session bus, as another process would have.
struct Client {
  // Stays null when no session bus address is found or the connection fails; the failure is
  // already recorded in the running test.
  ObjectPtr<GDBusConnection> connection;

  Client() {
    ErrorPtr error;
    const CharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) {
      ADD_FAILURE() << "no session bus: " << error_text(error);
      return;
    }
    // These flags make the new connection authenticate and register with the bus daemon, so it
    // gets a unique name of its own, as a separate process would.
    connection = ObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    if (!connection) ADD_FAILURE() << "cannot connect: " << error_text(error);
  }
  ~Client() {
    // Closing also drops any names still owned on this connection.
    if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls asynchronously and runs the loop meanwhile, since the item answers on this thread.
  // Returns the reply or null, with the error text in `error`.
  VariantPtr call(const std::string& dest, const std::string& path, const std::string& iface,
                  const std::string& method, GVariant* params, std::string* error = nullptr) {
    // Filled by the reply callback; run_until keeps the loop turning until `done` is set or the
    // deadline passes.
    struct Pending {
      bool done = false;
      VariantPtr reply;
      std::string error;
    } pending;
    // NO_AUTO_START keeps the bus from trying to start a service for a missing name, so a call to
    // a released name fails instead of waiting; the 5000 ms timeout is shorter than kDeadline.
    g_dbus_connection_call(
        connection.get(), dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params,
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& p = *static_cast<Pending*>(data);
          ErrorPtr failed;
          p.reply.reset(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, failed.out()));
          // On failure the reply stays null and only the error text is kept.
          if (!p.reply) p.error = error_text(failed);
          p.done = true;
        },
        &pending);
    run_until([&] { return pending.done; });
    if (!pending.done) ADD_FAILURE() << method << " got no answer";
    if (error != nullptr) *error = pending.error;
    return std::move(pending.reply);
  }

  // Asks the bus daemon itself; a failed call counts as not owned.
  bool has_owner(const std::string& name) {
    const VariantPtr reply =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "NameHasOwner", g_variant_new("(s)", name.c_str()));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
  }

  // The property's value, or null.
  VariantPtr property(const std::string& dest, const std::string& name) {
    // Properties.Get answers "(v)", which is unwrapped below into the bare value.
    const VariantPtr reply =
        call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    VariantPtr value;
    if (reply) g_variant_get(reply.get(), "(v)", value.out());
    return value;
  }

  std::string string_property(const std::string& dest, const std::string& name) {
    const VariantPtr value = property(dest, name);
    if (!value) return "<missing>";
    // Object paths are accepted too, so Menu reads as "/"; a value of any other type comes back as
    // "<type ...>" text that shows up in the failed comparison.
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                   g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)
               ? g_variant_get_string(value.get(), nullptr)
               : "<type " + std::string(g_variant_get_type_string(value.get())) + ">";
  }
};

// A status-notifier watcher of our own: owns the watcher's name on a connection of its own and
// records every item that registers. Items of other processes on the bus may register too.
class TestWatcher {
 public:
  // The object is registered before the name is owned, so an item that registers as soon as the
  // name appears already finds a handler.
  TestWatcher() : client_() {
    static const char xml[] = R"(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      </interface></node>)";
    // The XML declares one interface, which is why interfaces[0] is registered below.
    node_.reset(g_dbus_node_info_new_for_xml(xml, nullptr));
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          // "&s" borrows the string from `params`; emplace_back copies it before the reply is
          // sent.
          g_variant_get(params, "(&s)", &service);
          static_cast<TestWatcher*>(data)->registered_.emplace_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object_id_ =
        g_dbus_connection_register_object(client_.connection.get(), "/StatusNotifierWatcher",
                                          node_->interfaces[0], &vtable, this, nullptr, nullptr);
    // DO_NOT_QUEUE: when another process already holds the watcher's name, `owned_` never turns
    // true and the expectation below fails instead of waiting in the queue.
    owner_id_ = g_bus_own_name_on_connection(
        client_.connection.get(), "org.kde.StatusNotifierWatcher",
        G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<TestWatcher*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
    EXPECT_TRUE(run_until([&] { return owned_; })) << "the watcher's name is taken";
  }
  ~TestWatcher() {
    // The name goes first, which is what items see as the watcher leaving; `client_` closes its
    // connection afterwards, as members are destroyed after this body.
    g_bus_unown_name(owner_id_);
    g_dbus_connection_unregister_object(client_.connection.get(), object_id_);
  }
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  // Exact matches only; the tests expect 1, so one registration repeated for the same appearance
  // would show up as 2.
  [[nodiscard]] int count(const std::string& service) const {
    int n = 0;
    for (const auto& s : registered_) n += s == service ? 1 : 0;
    return n;
  }

 private:
  // Declared first, so it is connected before the object and the name are set up on it, and closed
  // only after the destructor body has released them.
  Client client_;
  Handle<GDBusNodeInfo, g_dbus_node_info_unref> node_;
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
  // 32 × 32 pixels × 4 bytes = 4096 bytes, row by row.
  s.icon_rgba.resize(32 * 32 * 4);
  for (std::size_t i = 0; i < 32 * 32; ++i) {
    // For pixel 300: red 300 mod 256 = 44, green 300 >> 2 = 75, blue 255 − 44 = 211, alpha 300 % 7
    // × 40 = 240.
    s.icon_rgba[i * 4] = static_cast<std::uint8_t>(i);
    s.icon_rgba[i * 4 + 1] = static_cast<std::uint8_t>(i >> 2);
    s.icon_rgba[i * 4 + 2] = static_cast<std::uint8_t>(255 - i % 256);
    s.icon_rgba[i * 4 + 3] = static_cast<std::uint8_t>(i % 7 * 40);
  }
  // One half-transparent pixel at (x 5, y 2) to look at by hand.
  const std::size_t at = (2 * 32 + 5) * 4;
  // Byte offset (2 × 32 + 5) × 4 = 276.
  s.icon_rgba[at] = 0x11;
  s.icon_rgba[at + 1] = 0x22;
  s.icon_rgba[at + 2] = 0x33;
  s.icon_rgba[at + 3] = 0x80;
  return s;
}

// Returns the item even when an expectation fails, so the calling test goes on and reports its own
// failures too.
TrayItemPtr start_published(const TraySettings& settings, Client& client) {
  TrayItemPtr item = start_tray(settings);
  EXPECT_TRUE(run_until([&] { return tray_bus_state(*item) != TrayBusState::Connecting; }));
  EXPECT_EQ(tray_bus_state(*item), TrayBusState::Published);
  EXPECT_TRUE(client.has_owner(tray_bus_name(*item)));
  return item;
}

TEST(TrayItem, TakesAStatusNotifierNameOfItsProcess) {
  Client client;
  const TraySettings settings = test_settings();
  TrayItemPtr first = start_published(settings, client);
  TrayItemPtr second = start_published(settings, client);
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  // rfind(prefix, 0) == 0 holds only when the name starts with the prefix.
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
  // Menu is an object path, read as text through string_property.
  for (const Case& c :
       {Case{"Category", "ApplicationStatus"}, Case{"Id", "main-tray"}, Case{"Title", "Tray title"},
        Case{"Status", "Active"}, Case{"IconName", ""}, Case{"Menu", "/"}}) {
    EXPECT_EQ(client.string_property(name, c.property), c.value) << c.property;
  }

  const VariantPtr is_menu = client.property(name, "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));

  const VariantPtr tooltip = client.property(name, "ToolTip");
  ASSERT_TRUE(tooltip);
  ASSERT_STREQ(g_variant_get_type_string(tooltip.get()), "(sa(iiay)ss)");
  const gchar* tip_title = nullptr;
  const gchar* tip_text = nullptr;
  // The null pointers skip the tooltip's icon name and pixmaps; only its title and text are
  // checked.
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip_title, &tip_text);
  EXPECT_STREQ(tip_title, "VARNEK EDR");
  EXPECT_STREQ(tip_text, "");

  const VariantPtr pixmaps = client.property(name, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_STREQ(g_variant_get_type_string(pixmaps.get()), "a(iiay)");
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0;
  gint32 height = 0;
  VariantPtr bytes;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, bytes.out());
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  // Points into the variant's own data, valid while `bytes` is alive.
  const auto* data = static_cast<const std::uint8_t*>(
      g_variant_get_fixed_array(bytes.get(), &size, sizeof(std::uint8_t)));
  ASSERT_EQ(size, 4096u);
  // ARGB32 in network byte order: A, R, G, B, rows top to bottom.
  const std::size_t at = (2 * 32 + 5) * 4;
  // The pixel at offset 276 that was set by hand: alpha 0x80 first, then red, green and blue.
  EXPECT_EQ(data[at], 0x80);
  EXPECT_EQ(data[at + 1], 0x11);
  EXPECT_EQ(data[at + 2], 0x22);
  EXPECT_EQ(data[at + 3], 0x33);
  // ASSERT stops at the first wrong byte instead of reporting up to 4096 failures.
  for (std::size_t i = 0; i < 4096; i += 4) {
    ASSERT_EQ(data[i], settings.icon_rgba[i + 3]) << "alpha of pixel " << i / 4;
    ASSERT_EQ(data[i + 1], settings.icon_rgba[i]) << "red of pixel " << i / 4;
    ASSERT_EQ(data[i + 2], settings.icon_rgba[i + 1]) << "green of pixel " << i / 4;
    ASSERT_EQ(data[i + 3], settings.icon_rgba[i + 2]) << "blue of pixel " << i / 4;
  }
}

TEST(TrayItem, ClicksAndScrollsAreAcceptedAndIgnored) {
  Client client;
  TrayItemPtr item = start_published(test_settings(), client);
  const std::string name = tray_bus_name(*item);
  struct Case {
    const char* method;
    // A factory instead of a stored variant: each call builds a fresh floating variant, which the
    // call then consumes.
    GVariant* (*args)();
  };
  for (const Case& c : {Case{"Activate", [] { return g_variant_new("(ii)", 10, 20); }},
                        Case{"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }},
                        Case{"ContextMenu", [] { return g_variant_new("(ii)", 10, 20); }},
                        Case{"Scroll", [] { return g_variant_new("(is)", -120, "vertical"); }}}) {
    std::string error;
    const VariantPtr reply = client.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                         c.method, c.args(), &error);
    ASSERT_TRUE(reply) << c.method << ": " << error;
    // Each of these methods answers with an empty tuple.
    EXPECT_STREQ(g_variant_get_type_string(reply.get()), "()") << c.method;
  }
  // The item is still there and unchanged afterwards.
  EXPECT_EQ(client.string_property(name, "Status"), "Active");
}

TEST(TrayItem, RegistersWithAWatcherAlreadyPresent) {
  Client client;
  TestWatcher watcher;
  TrayItemPtr item = start_published(test_settings(), client);
  const std::string name = tray_bus_name(*item);
  // Exactly one: registering twice for a single watcher fails the test.
  EXPECT_TRUE(run_until([&] { return watcher.count(name) == 1; }));
  EXPECT_EQ(watcher.count(name), 1);
}

TEST(TrayItem, RegistersAgainWheneverAWatcherAppears) {
  Client client;
  TrayItemPtr item = start_published(test_settings(), client);
  const std::string name = tray_bus_name(*item);
  // Each round builds a fresh watcher with an empty record, so a count of 1 means the item
  // registered again with that round's watcher.
  for (int round = 0; round < 3; ++round) {
    // Its destructor releases the watcher name, so the next round's watcher is a new appearance.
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
    // Destroying the item here, while the watcher still exists, checks that the name is released
    // on destruction and not only when a watcher leaves.
    item.reset();
    // Released before the item's destructor returned.
    EXPECT_FALSE(client.has_owner(name));
    // With NO_AUTO_START, a call to a name that no one owns fails, so the reply is null.
    std::string error;
    const VariantPtr gone =
        client.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), &error);
    EXPECT_FALSE(gone);
  }
  // A watcher appearing after the item is gone hears nothing from it, and the main context
  // handles the name change without touching the destroyed item.
  TestWatcher late;
  // Constructing `late` already ran the loop until it owned the name; any registration from the
  // destroyed item would have arrived during that time.
  EXPECT_TRUE(client.has_owner("org.kde.StatusNotifierWatcher"));
  EXPECT_EQ(late.count(name), 0);
}

}  // namespace
