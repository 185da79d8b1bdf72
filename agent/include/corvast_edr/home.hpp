#pragma once
// The user's home folder, for the agent and for the program that starts it.

#include <filesystem>
#include <optional>

namespace corvast_edr::platform {

// On POSIX $HOME when it is set and not empty, else the password database's entry for the user;
// on Windows the user's profile folder. None when the system gives none.
std::optional<std::filesystem::path> home_dir();

}  // namespace corvast_edr::platform
