#pragma once
// Drives a running shell from a test: the program itself never uses it, and no page reaches it.
//
//   const varnek_shell::Control control(shell);  // before or while `shell.run` runs
//   std::thread driver([&] { if (control.wait_loaded(30s)) ...control.eval("return 1")...;
//                            control.close(); });
//   shell.run(handler);

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "varnek_shell/shell.hpp"

namespace varnek_shell {

// Copyable and thread-safe. `wait_loaded` and `eval` block, so they belong on a thread other
// than the UI thread; the others only post to it. Calls made before `Shell::run` take effect
// once it runs.
class Control {
 public:
  explicit Control(const Shell& shell);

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

}  // namespace varnek_shell
