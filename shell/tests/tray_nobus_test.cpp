// Without a session bus the tray item is simply not shown: no error, no crash, a clean end.
// CTest runs this with DBUS_SESSION_BUS_ADDRESS pointing at a socket that does not exist.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>

#include "gtk/tray.hpp"

namespace {

using varnek_shell::gtk::start_tray;
using varnek_shell::gtk::tray_bus_state;
using varnek_shell::gtk::TrayBusState;

TEST(TrayWithoutBus, StaysOffTheBusAndEndsCleanly) {
  varnek_shell::TraySettings settings;
  settings.id = "main-tray";
  settings.tooltip = "VARNEK EDR";
  settings.icon_rgba.assign(32 * 32 * 4, 0xff);
  auto item = start_tray(settings);
  ASSERT_NE(item, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tray_bus_state(*item) == TrayBusState::Connecting &&
         std::chrono::steady_clock::now() < until)
    g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(tray_bus_state(*item), TrayBusState::OffBus);
  item.reset();
}

}  // namespace
