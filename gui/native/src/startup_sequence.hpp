#pragma once
// The program's start-up as one sequence, shared by the program and the tests that run it in
// the real window: the data folder, the application state, the context built on its own
// thread, the shell, and its run with the router.

#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <varnek_shell/shell.hpp>

#include "commands.hpp"
#include "context.hpp"

namespace corvast_edr_gui::startup {

// The shell could not be created, or its run failed: the shell's own text.
struct ShellFailed {
  std::string text;
};

// Why the sequence ended without a successful run.
using NotRun = std::variant<NoContext, ShellFailed>;

struct Hooks {
  // On the calling thread once the shell exists, just before its run.
  std::function<void(varnek_shell::Shell&, commands::AppState&)> on_started;
  // On the calling thread once the run has ended well, while the shell and the state still
  // exist (a monitoring task may still be using what they hold).
  std::function<void()> on_closed;
};

// Runs the sequence on the calling thread, which becomes the UI thread; it returns once the
// window is closed.
std::expected<void, NotRun> run_program(const Hooks& hooks = {});

}  // namespace corvast_edr_gui::startup
