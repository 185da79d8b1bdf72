#pragma once
// The settings of the shell's tray icon.

#include <cstdint>
#include <string>
#include <vector>

namespace varnek_shell {

struct TraySettings {
  std::string id;  // e.g. "main-tray"
  std::string title;
  std::string tooltip;
  int icon_width = 32;
  int icon_height = 32;
  std::vector<std::uint8_t> icon_rgba;  // icon_width * icon_height * 4 bytes, straight alpha
};

}  // namespace varnek_shell
