#pragma once
// For the build-time tools: the script that the shell puts into every page.

#include <string>

namespace varnek_shell {

// The injected script with the run's secret left empty: the text that every run's copy shares,
// which the build hashes for the embedded-file table.
std::string injected_script_without_secret();

}  // namespace varnek_shell
