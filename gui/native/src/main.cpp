// VARNEK-EDR: the desktop program. Runs start-up and maps how it ended to the process's exit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "startup.hpp"
#include "startup_sequence.hpp"

namespace corvast_edr_gui {
namespace {

// Standard error may be missing (started without a console); the text is dropped then.
void print_error(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The window was closed. A monitoring task may still be running on its own thread: end the
// process here, as it is, rather than tear down state that the task still uses.
[[noreturn]] void end_as_it_is() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main() {
  // Before anything opens a file: a socket or a log that took fd 1 or 2 would get our output.
  startup::open_missing_standard_streams();
  const auto ran = startup::run_program({.on_started = {}, .on_closed = end_as_it_is});
  if (ran) return 0;
  if (const auto* no_context = std::get_if<NoContext>(&ran.error())) {
    print_error(no_context->line);
    return no_context->code;
  }
  print_error("Failed to run VARNEK EDR: " + std::get<startup::ShellFailed>(ran.error()).text);
  return 1;
}

}  // namespace corvast_edr_gui

int main() { return corvast_edr_gui::main(); }
