#pragma once
// The one entry of the page's own commands: matches the name, takes the arguments from the
// call's body, runs the command and answers the call.

#include "commands.hpp"
#include "varnek_shell/app_handle.hpp"
#include "varnek_shell/invocation.hpp"

namespace corvast_edr_gui::router {

// True when the name is one of the six commands; the call has been answered then. False for
// any other name, with the reply left for the shell's "not found" answer.
bool command_router(varnek_shell::Invocation& call, commands::AppState& state,
                    const varnek_shell::AppHandle& app);

}  // namespace corvast_edr_gui::router
