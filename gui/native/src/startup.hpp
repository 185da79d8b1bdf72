#pragma once
// The platform pieces of start-up: the standard streams and a thread with a stack of a given
// size.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvast_edr_gui::startup {

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is closed, so that no
// file or socket opened later takes one of their numbers and gets text meant for them.
void open_missing_standard_streams() noexcept;

// Runs `job` on a new thread named `name` with a stack of `stack_bytes` and waits for it. The
// error is the system's reason when the thread cannot be created.
std::expected<void, std::string> run_on_thread(std::string_view name, std::size_t stack_bytes,
                                               std::function<void()> job);

}  // namespace corvast_edr_gui::startup
