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

// The context is a large value; its thread gets room for it.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Standard error may be missing (started without a console); the text is dropped then.
void print_error(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main() {
  const auto data_dir = startup::data_folder(startup::home_folder());
  startup::create_data_folder(data_dir);

  commands::AppState state{.data_dir = data_dir};

  std::optional<std::expected<AppContext, std::string>> built;
  const auto thread = startup::run_on_thread("gen-app-context", kContextStackBytes, [&built] {
    built = build_app_context(asset_table());
  });
  if (!thread) {
    print_error("unable to create thread with 8MiB stack: " + thread.error());
    return 101;
  }
  if (!built || !*built) {
    if (built) print_error("application context: " + built->error());
    print_error("the generated application context panicked during its creation");
    return 101;
  }
  AppContext context = std::move(**built);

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
