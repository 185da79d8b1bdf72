#pragma once
// UTF-8 and UTF-16 at the edge of the Windows calls. At the bottom of the platform layer with the
// error texts, which need it: it includes nothing of the agent above it.

#include <string>
#include <string_view>

namespace corvast_edr::platform {

// UTF-8 as UTF-16; each ill-formed part becomes U+FFFD.
std::wstring wide(std::string_view text);

// UTF-16 as UTF-8; each unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace corvast_edr::platform
