#pragma once
// The shell's entry point: one window with one web view showing the embedded page, the bridge
// through which the page calls commands and hears events, and the tray icon.
//
//   auto shell = varnek_shell::Shell::create(std::move(settings), std::move(assets),
//   std::move(grants)); if (!shell) { ... shell.error() ... } AppHandle app = shell->app(); // hand
//   it to the commands that emit events auto ran = shell->run(command_router);  // the GTK main
//   loop, until the window is closed
//
// The page sees one object, `window.__varnek_ipc__` (top frame only, before any page script):
//   invoke(cmd, args) -> Promise (value decoded from JSON, or rejection with the error text);
//                        `args` may also be an ArrayBuffer or a typed array (raw bytes)
//   callback(fn) -> id, uncallback(id); the shell calls registered functions through
//   dispatch(id, arg), with {event, id, payload} for events
// Built-in commands: "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
// "plugin:event|emit_to". Every call passes `check_command` with the calling page's origin.

#include <chrono>
#include <cstdint>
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
inline constexpr std::string_view local_scheme = "varnek";
inline constexpr std::string_view local_origin = "varnek://localhost";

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

// Drives a running shell from a test: never reachable from a page. Copyable and thread-safe.
// `wait_loaded` and `eval` block, so they belong on a thread other than the UI thread; the
// others only post to it. Calls made before `Shell::run` take effect once it runs.
class Control {
 public:
  explicit Control(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  // Waits until the page loaded by the last start, `load` or `reload` has finished loading.
  [[nodiscard]] bool wait_loaded(std::chrono::milliseconds timeout) const;

  // Runs `function_body` in the page's top frame as the body of an async function and gives
  // its (awaited) result as JSON text ("null" for undefined), or the script's error text.
  [[nodiscard]] std::expected<std::string, std::string> eval(
      std::string_view function_body,
      std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // A top-level navigation that the application starts itself ("varnek://localhost/x.html"
  // or any other address: it passes the navigation policy); and a reload of the current page.
  void load(std::string uri) const;
  void reload() const;

  // The top-level document's address; empty before the first load.
  [[nodiscard]] std::string uri() const;

  // Closes the window as the user would; `run` then returns.
  void close() const;

  // How many calls reached the application's handler (admitted own commands).
  [[nodiscard]] std::uint64_t handler_calls() const;

  // How many navigations the web view was refused (to another origin, or into a new window).
  [[nodiscard]] std::uint64_t refused_navigations() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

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
  [[nodiscard]] Control control() const;

  // Opens the display, creates the window, the web view and the tray icon, loads the start
  // page and runs the GTK main loop on the calling (main) thread until the window is closed.
  // A failure to start (no display, or a second run at once) comes back as an error text.
  // Once it has returned it may be called again: a new window on the same data folders.
  // `handler` gets every admitted call that is not a built-in command, on the UI thread.
  std::expected<void, std::string> run(CommandHandler handler);

 private:
  explicit Shell(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace varnek_shell
