#include "icon_decode.hpp"

#include <png.h>

#include <cstring>
#include <memory>

namespace varnek_tools {

Result<std::vector<std::uint8_t>> decode_png_rgba(const std::filesystem::path& path, int width,
                                                  int height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // png_image_free is safe to call at any point after the header was set up.
  std::unique_ptr<png_image, decltype(&png_image_free)> guard(&image, &png_image_free);

  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return std::unexpected(path.string() + ": " + image.message);
  if (image.width != static_cast<png_uint_32>(width) ||
      image.height != static_cast<png_uint_32>(height))
    return std::unexpected(path.string() + " is " + std::to_string(image.width) + "x" +
                           std::to_string(image.height) + ", not " + std::to_string(width) + "x" +
                           std::to_string(height));
  // The simplified API gives 8-bit sRGB RGBA with straight alpha for this format.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    return std::unexpected(path.string() + ": " + image.message);
  return pixels;
}

std::string app_icon_source(const std::vector<std::uint8_t>& rgba) {
  std::string out =
      "// Generated at build time from icons/32x32.png. Do not edit.\n"
      "#include \"context.hpp\"\n\n"
      "namespace corvast_edr_gui {\n\n";
  out += "const std::array<std::uint8_t, " + std::to_string(rgba.size()) + "> APP_ICON_RGBA = {";
  out += cpp_byte_list(rgba);
  out += "};\n\n}  // namespace corvast_edr_gui\n";
  return out;
}

}  // namespace varnek_tools
