#pragma once
// The platform pieces of start-up: the data folder and a thread with a stack of a given size.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvast_edr_gui::startup {

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is closed, so that no
// file or socket opened later takes one of their numbers and gets text meant for them.
void open_missing_standard_streams() noexcept;

// The home folder, or "/tmp" when there is none, joined with ".corvast-edr".
std::filesystem::path data_folder(const std::optional<std::filesystem::path>& home);

// Creates the folder with its parents; a failure is ignored (the commands that need the
// folder create it again and report their own errors).
void create_data_folder(const std::filesystem::path& folder) noexcept;

// Runs `job` on a new thread named `name` with a stack of `stack_bytes` and waits for it. The
// error is the system's reason when the thread cannot be created.
std::expected<void, std::string> run_on_thread(std::string_view name, std::size_t stack_bytes,
                                               std::function<void()> job);

}  // namespace corvast_edr_gui::startup
