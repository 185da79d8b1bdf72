// decode-icon ICON.png OUT.cpp
// Writes the 32 x 32 icon's RGBA pixels as the source of the constant APP_ICON_RGBA.
#include <cstdio>

#include "icon_decode.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: decode-icon ICON.png OUT.cpp\n", stderr);
    return 2;
  }
  auto pixels = varnek_tools::decode_png_rgba(argv[1], 32, 32);
  if (!pixels) {
    std::fprintf(stderr, "decode-icon: %s\n", pixels.error().c_str());
    return 1;
  }
  auto written =
      varnek_tools::write_file_atomically(argv[2], varnek_tools::app_icon_source(*pixels));
  if (!written) {
    std::fprintf(stderr, "decode-icon: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
