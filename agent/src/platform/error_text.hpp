#pragma once
// The system's own words for an error code. The bottom of the platform layer: the agent's error
// type words its I/O errors with it, so nothing here may include that type or call above it.

#include <string>

namespace corvast_edr::platform {

// The system's own message for the error code `code` (errno on POSIX, a Win32 code on Windows),
// with no trailing line breaks.
std::string error_text(int code);

}  // namespace corvast_edr::platform
