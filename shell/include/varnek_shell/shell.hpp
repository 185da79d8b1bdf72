#pragma once
// The shell's entry point: one window with one web view showing the embedded page, the bridge
// through which the page calls commands and hears events, and the tray icon.
//
//   auto shell = varnek_shell::Shell::create(std::move(settings), std::move(assets),
//                                            std::move(grants));
//   if (!shell) { ... shell.error() ... }
//   varnek_shell::AppHandle app = shell->app();  // for the commands that emit events
//   auto ran = shell->run(handler);  // the GTK main loop, until the window is closed
//   if (!ran) { ... ran.error() ... }
//
// The page sees one object, `window.__varnek_ipc__` (top frame only, before any page script):
//   invoke(cmd, args) -> Promise (value decoded from JSON, or rejection with the error text);
//                        `args` may also be an ArrayBuffer or a typed array (raw bytes)
//   callback(fn) -> id, uncallback(id); the shell calls registered functions through
//   dispatch(id, arg), with {event, id, payload} for events
// Built-in commands: "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
// "plugin:event|emit_to". Every call passes `check_command` with the calling page's origin.
// Tests drive a running shell through `Control` (control.hpp).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnek_shell/acl.hpp"
#include "varnek_shell/app_handle.hpp"
#include "varnek_shell/assets.hpp"
#include "varnek_shell/invocation.hpp"
#include "varnek_shell/tray.hpp"
#include "varnek_shell/window.hpp"

namespace varnek_shell {

// Scheme and host of the local origin that serves the embedded files.
inline constexpr std::string_view kLocalScheme = "varnek";
inline constexpr std::string_view kLocalOrigin = "varnek://localhost";

struct ShellSettings {
  // g_set_prgname: fixes the window class and the web view's data folders
  // ($XDG_DATA_HOME/<name>, $XDG_CACHE_HOME/<name>). Empty keeps the process's own name.
  std::string program_name;
  std::string product_name;  // the application's name (g_set_application_name)
  std::string version;
  std::string identifier;  // reverse-domain application identifier
  WindowSettings window;
  WebViewSettings webview;
  std::optional<TraySettings> tray;  // none: no tray icon
  IconRgba window_icon;              // empty: no icon of our own
};

namespace detail {
struct Core;
}

class Shell {
 public:
  // Checks the settings and sets the program name; opens no display yet.
  static std::expected<Shell, std::string> create(ShellSettings settings, AssetTable assets,
                                                  GrantTable grants);

  Shell(Shell&&) noexcept;
  Shell& operator=(Shell&&) noexcept;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell();

  // Valid at once; events emitted before the page listens reach nobody.
  [[nodiscard]] AppHandle app() const;

  // Opens the display, creates the window, the web view and the tray icon, loads the start
  // page and runs the GTK main loop on the calling (main) thread until the window is closed.
  // A failure to start (no display, or a second run at once) comes back as an error text.
  // Once it has returned it may be called again: a new window on the same data folders.
  // `handler` gets every admitted call that is not a built-in command, on the UI thread.
  std::expected<void, std::string> run(CommandHandler handler);

 private:
  friend class Control;
  explicit Shell(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace varnek_shell
