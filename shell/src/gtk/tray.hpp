#pragma once
// The tray icon: a StatusNotifierItem of our own on the session bus.

#include <memory>

#include "varnek_shell/tray.hpp"

namespace varnek_shell::gtk {

class TrayItem;

struct TrayItemDeleter {
  void operator()(TrayItem* item) const;
};
using TrayItemPtr = std::unique_ptr<TrayItem, TrayItemDeleter>;

// Publishes the item on the session bus of the default main context and registers it with the
// status-notifier watcher when one is present, and again whenever one appears. No session bus
// or no watcher is not an error: the item then simply waits.
TrayItemPtr start_tray(const TraySettings& settings);

}  // namespace varnek_shell::gtk
