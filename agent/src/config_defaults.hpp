#pragma once
// The default configuration built from given values, so that it can be checked for any system.

#include <optional>
#include <string>
#include <string_view>

#include "corvast_edr/config.hpp"
#include "platform/platform.hpp"

namespace corvast_edr::config {

// The hosts file, then `home` joined with ".ssh" (when there is a home folder); telemetry off.
Config make_default(std::string_view hosts_file, const std::optional<std::string>& home,
                    platform::PathStyle style);

}  // namespace corvast_edr::config
