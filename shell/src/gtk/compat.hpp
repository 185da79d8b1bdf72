#pragma once
// Differences between WebKitGTK releases, in one place.

#include <webkit2/webkit2.h>

#include "varnek_shell/window.hpp"

namespace varnek_shell::gtk::compat {

// Script-message handlers with a reply arrived in 2.40; older releases cannot carry the bridge.
static_assert(WEBKIT_CHECK_VERSION(2, 40, 0), "the bridge needs WebKitGTK 2.40 or later");

inline void set_hardware_acceleration(WebKitSettings* settings, HardwareAcceleration policy) {
  switch (policy) {
    case HardwareAcceleration::PlatformDefault: return;
    case HardwareAcceleration::OnDemand:
      webkit_settings_set_hardware_acceleration_policy(
          settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
      return;
    case HardwareAcceleration::Always:
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
      return;
    case HardwareAcceleration::Never:
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      return;
  }
}

}  // namespace varnek_shell::gtk::compat
