// Placeholder until the StatusNotifierItem lands: no tray item is published.
#include "gtk/tray.hpp"

namespace varnek_shell::gtk {

class TrayItem {};

void TrayItemDeleter::operator()(TrayItem* item) const { delete item; }

TrayItemPtr start_tray(const TraySettings&) { return TrayItemPtr(new TrayItem); }

}  // namespace varnek_shell::gtk
