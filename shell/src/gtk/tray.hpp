#pragma once
// The tray icon: a StatusNotifierItem of our own on the session bus.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varnek_shell/tray.hpp"

namespace varnek_shell::gtk {

class TrayItem;

struct TrayItemDeleter {
  void operator()(TrayItem* item) const;
};
using TrayItemPtr = std::unique_ptr<TrayItem, TrayItemDeleter>;

// Publishes the item on the session bus of the default main context and registers it with the
// status-notifier watcher when one is present, and again whenever one appears. No session bus
// or no watcher is not an error: the item then simply waits. Destroying the item releases its
// bus name and withdraws it from the bus.
TrayItemPtr start_tray(const TraySettings& settings);

// Where the item stands on the bus; the answer changes only while the main context runs.
enum class TrayBusState {
  Connecting,  // waiting for the session bus and the item's name
  Published,   // the item's name is owned and its object answers
  OffBus,      // no session bus, or the name could not be had: the item shows nowhere
};
TrayBusState tray_bus_state(const TrayItem& item);

// The well-known name the item asks for, "org.kde.StatusNotifierItem-PID-N".
const std::string& tray_bus_name(const TrayItem& item);

// The icon as the item publishes it: straight-alpha RGBA turned into ARGB32 in network byte
// order (A, R, G, B per pixel). Empty when the pixels do not match width * height * 4.
std::vector<std::uint8_t> rgba_to_sni_argb(int width, int height,
                                           const std::vector<std::uint8_t>& rgba);

}  // namespace varnek_shell::gtk
