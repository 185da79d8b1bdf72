#pragma once
// The settings of the shell's one window and of the web view inside it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnek_shell {

enum class Theme { Light, Dark };

// What the web view does with the GPU. `PlatformDefault` leaves WebKit's own choice.
enum class HardwareAcceleration { PlatformDefault, OnDemand, Always, Never };

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// On X11 with GTK 3, `maximizable`, `minimizable`, `shadow` and `content_protected` have no
// counterpart and are left to the window manager.
struct WindowSettings {
  std::string label = "main";  // the name by which the grants address the window
  std::string title;
  std::string start_page = "index.html";  // a path inside the embedded files
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<double> x;  // position in logical pixels; used only when both are given
  std::optional<double> y;
  bool centered = false;  // centred when it first opens
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<Theme> theme;  // none: follow the system's light or dark setting
};

struct WebViewSettings {
  bool javascript = true;
  std::optional<std::string> user_agent;  // none: the platform's own
  bool incognito = false;                 // off: local storage survives a restart
  bool zoom_hotkeys = false;              // Ctrl with "+", "-", "0"
  bool browser_extensions = false;        // WebKitGTK has none to load
  std::optional<bool> devtools;           // none: the shell's default (off)
  // The shell's own handling of files dropped onto the window. Either way a drop never replaces
  // the page: no document of another origin is ever loaded into the window.
  bool drag_drop = true;
  // Off by default: for a small page the GPU path costs more start-up time and memory than it
  // saves (measured with bench/shell_bench).
  HardwareAcceleration hardware_acceleration = HardwareAcceleration::Never;
};

// An icon as straight-alpha RGBA pixels, rows from the top.
struct IconRgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

}  // namespace varnek_shell
