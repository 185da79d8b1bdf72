/*
 * Tests decode_png_rgba by writing PNGs with libpng's simplified API and reading them back. It
 * also checks the shipped icon at a few known pixels and checks the output of app_icon_source.
 * at() indexes the same packed RGBA rows in both directions.
 */
#include "icon_decode.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <varnek_test/support.hpp>

namespace varnek_tools {
namespace {

struct Pixel {
  std::uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

Pixel at(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
  // Each pixel takes four bytes and rows run from the top, so x 16, y 20 in a 32-wide image starts
  // at byte (20*32+16)*4 = 2624.
  const auto i = static_cast<std::size_t>((y * width + x) * 4);
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

bool write_png(const std::filesystem::path& path, int width, int height,
               const std::vector<std::uint8_t>& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 lets libpng take packed rows of width * 4 bytes.
  return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

TEST(DecodePngRgba, KeepsStraightAlphaAndRowOrder) {
  varnek_test::TempDir dir;
  // Partly transparent colours come back unchanged: nothing is premultiplied.
  std::vector<std::uint8_t> pixels(4 * 4 * 4, 0);
  const Pixel samples[] = {
      {25, 195, 125, 255}, {25, 195, 125, 128}, {6, 16, 10, 1}, {255, 0, 0, 0}};
  for (int i = 0; i < 4; ++i) std::memcpy(&pixels[static_cast<std::size_t>(i * 4)], &samples[i], 4);
  // Pixel 15 of a 4x4 image starts at byte 60.
  std::memcpy(&pixels[15 * 4], &samples[1], 4);  // bottom right
  const auto file = dir.path() / "sample.png";
  ASSERT_TRUE(write_png(file, 4, 4, pixels));

  const auto decoded = decode_png_rgba(file, 4, 4);
  ASSERT_TRUE(decoded) << decoded.error();
  // Premultiplying would turn {6, 16, 10, 1} into near zero and {255, 0, 0, 0} into all zeros, so
  // byte-for-byte equality shows the alpha stayed straight.
  EXPECT_EQ(*decoded, pixels);
}

TEST(DecodePngRgba, TheProgramIconIs4096BytesOfShield) {
  const auto icon = decode_png_rgba(VARNEK_ICON_32, 32, 32);
  ASSERT_TRUE(icon) << icon.error();
  // 32 x 32 pixels at 4 bytes each.
  ASSERT_EQ(icon->size(), 4096u);
  EXPECT_EQ(at(*icon, 32, 0, 0).a, 0);  // transparent ground
  EXPECT_EQ(at(*icon, 32, 31, 31).a, 0);
  EXPECT_EQ(at(*icon, 32, 16, 27), (Pixel{0x19, 0xc3, 0x7d, 255}));  // shield below the letter
  const Pixel letter = at(*icon, 32, 16, 20);                        // the V's point
  EXPECT_EQ(letter.a, 255);
  // A channel sum under 120 means an average below 40.
  EXPECT_LT(letter.r + letter.g + letter.b, 3 * 40);  // near black
}

TEST(DecodePngRgba, RefusesOtherSizesAndOtherFiles) {
  varnek_test::TempDir dir;
  ASSERT_TRUE(write_png(dir.path() / "16.png", 16, 16, std::vector<std::uint8_t>(16 * 16 * 4)));
  dir.write("not.png", "GIF89a");

  auto wrong_size = decode_png_rgba(dir.path() / "16.png", 32, 32);
  ASSERT_FALSE(wrong_size);
  EXPECT_NE(wrong_size.error().find("is 16x16, not 32x32"), std::string::npos)
      << wrong_size.error();
  // A file without the PNG signature and a missing file both fail when the header is read.
  EXPECT_FALSE(decode_png_rgba(dir.path() / "not.png", 32, 32));
  EXPECT_FALSE(decode_png_rgba(dir.path() / "absent.png", 32, 32));
}

TEST(AppIconSource, DefinesTheConstantOverEveryByte) {
  const auto source = app_icon_source(std::vector<std::uint8_t>(4096, 0x7f));
  EXPECT_NE(source.find("const std::array<std::uint8_t, 4096> APP_ICON_RGBA = {"),
            std::string::npos);
  EXPECT_NE(source.find("#include \"context.hpp\""), std::string::npos);
  std::size_t count = 0;
  // Searching from pos + 1 counts each occurrence once, so a count of 4096 means one literal per
  // byte.
  for (auto pos = source.find("0x7f,"); pos != std::string::npos;
       pos = source.find("0x7f,", pos + 1))
    ++count;
  EXPECT_EQ(count, 4096u);
}

}  // namespace
}  // namespace varnek_tools
