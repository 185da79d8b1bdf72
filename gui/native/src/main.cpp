// VARNEK-EDR: the desktop program. Fixes the data folder, builds the application context on a
// thread of its own, and hands the main thread to the shell until the window is closed.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <varnek_shell/shell.hpp>

#include "asset_table.hpp"
#include "commands.hpp"
#include "context.hpp"
#include "router.hpp"
#include "startup.hpp"

namespace corvast_edr_gui {
namespace {

// Standard error may be missing (started without a console); the text is dropped then.
void print_error(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main() {
  // Before anything opens a file: a socket or a log that took fd 1 or 2 would get our output.
  startup::open_missing_standard_streams();
  const auto data_dir = startup::data_folder(startup::home_folder());
  startup::create_data_folder(data_dir);

  commands::AppState state{.data_dir = data_dir};

  auto built = context_on_thread([] { return build_app_context(asset_table()); });
  if (!built) {
    print_error(built.error().line);
    return built.error().code;
  }
  AppContext context = std::move(*built);

  auto shell = varnek_shell::Shell::create(shell_settings(context), std::move(context.assets),
                                           std::move(context.grants));
  if (!shell) {
    print_error("Failed to run VARNEK EDR: " + shell.error());
    return 1;
  }
  const varnek_shell::AppHandle app = shell->app();
  auto ran = shell->run([&state, &app](varnek_shell::Invocation& call) {
    return router::command_router(call, state, app);
  });
  if (!ran) {
    print_error("Failed to run VARNEK EDR: " + ran.error());
    return 1;
  }
  // The window was closed. A monitoring task may still be running on its own thread: end the
  // process here, as it is, rather than tear down state that the task still uses.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace corvast_edr_gui

int main() { return corvast_edr_gui::main(); }
