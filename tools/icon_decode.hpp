#pragma once
// Decodes the program icon's PNG into the raw pixels that the window and the tray show.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "source_text.hpp"

namespace varnek_tools {

// The PNG at `path` as 8-bit RGBA, straight (not premultiplied) alpha, rows from the top.
// Any other size than width x height is an error.
Result<std::vector<std::uint8_t>> decode_png_rgba(const std::filesystem::path& path, int width,
                                                  int height);

// The generated source: defines corvast_edr_gui::APP_ICON_RGBA (declared in context.hpp).
std::string app_icon_source(const std::vector<std::uint8_t>& rgba);

}  // namespace varnek_tools
