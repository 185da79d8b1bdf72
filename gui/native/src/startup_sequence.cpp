/*
 * Runs the program's start-up in a fixed order. A data folder that can't be prepared is reported
 * once on standard error, and start-up carries on. The context is built through context_on_thread,
 * and the shell is created from its settings, assets and grants. The shell then runs with every
 * invocation routed to the command router against one shared AppState. A failed context or shell
 * step returns its reason instead of running.
 */
#include "startup_sequence.hpp"

#include <cstdio>
#include <utility>

#include "asset_table.hpp"
#include "corvast_edr/config.hpp"
#include "router.hpp"
#include "startup.hpp"

namespace corvast_edr_gui::startup {

std::expected<void, NotRun> run_program(const Hooks& hooks) {
  const auto data_dir = corvast_edr::config::data_dir();
  // Said once, here; each command checks the folder again and answers for itself.
  if (auto usable = corvast_edr::config::prepare_data_dir(data_dir); !usable) {
    std::fputs((usable.error().text() + "\n").c_str(), stderr);
    std::fflush(stderr);
  }

  commands::AppState state{.data_dir = data_dir};

  auto built = context_on_thread([] { return build_app_context(asset_table()); });
  if (!built) return std::unexpected(std::move(built.error()));
  AppContext context = std::move(*built);

  auto shell = varnek_shell::Shell::create(shell_settings(context), std::move(context.assets),
                                           std::move(context.grants));
  if (!shell) return std::unexpected(ShellFailed{std::move(shell.error())});
  if (hooks.on_started) hooks.on_started(*shell, state);
  const varnek_shell::AppHandle app = shell->app();
  // The router lambda holds state and app by reference, which is sound because both live on this
  // frame until run has returned.
  auto ran = shell->run([&state, &app](varnek_shell::Invocation& call) {
    return router::command_router(call, state, app);
  });
  if (!ran) return std::unexpected(ShellFailed{std::move(ran.error())});
  if (hooks.on_closed) hooks.on_closed();
  return {};
}

}  // namespace corvast_edr_gui::startup
