// The resources compiled into the Windows program, read back from a test program that carries
// the same ones: the icon group with its images, the manifest and the version information.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <winver.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <varnek_test/support.hpp>

namespace {

// The folder of this program, where the build put copies of the resources' source files.
std::filesystem::path own_folder() {
  // MAX_PATH characters; `size` is the number of characters written, which gives the length of the
  // path.
  wchar_t self[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, size)).parent_path();
}

// Looked up in this program's own module; a missing or unloadable resource gives an empty view, so
// the tests fail on size or content instead of crashing. The view points into the module's
// resource data, and no copy is made.
std::string_view resource(LPCWSTR name, LPCWSTR type) {
  const HRSRC found = ::FindResourceW(nullptr, name, type);
  if (found == nullptr) return {};
  const HGLOBAL loaded = ::LoadResource(nullptr, found);
  if (loaded == nullptr) return {};
  return {static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found)};
}

// Reads a T at byte offset `at`; memcpy allows unaligned offsets. A value that would run past the
// end reads as zero.
template <class T>
T field(std::string_view bytes, std::size_t at) {
  T value{};
  if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// An icon file starts with a 6-byte header whose count is at offset 4, followed by one 16-byte
// entry per image. The group resource has the same header but 14-byte entries, where a 2-byte
// resource id takes the place of the file's 4-byte offset. For six images the group is 6 + 14 × 6
// = 90 bytes.
TEST(Resources, TheIconGroupHoldsEveryImageOfTheIconFile) {
  const std::string ico = varnek_test::read_file(own_folder() / L"icon.ico");
  ASSERT_GE(ico.size(), 6u);
  const auto count = field<std::uint16_t>(ico, 4);
  EXPECT_EQ(count, 6);

  const auto group = resource(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_EQ(group.size(), 6u + 14u * count);
  EXPECT_EQ(field<std::uint16_t>(group, 2), 1) << "an icon, not a cursor";
  ASSERT_EQ(field<std::uint16_t>(group, 4), count);
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t file_entry = 6 + 16 * i;
    const std::size_t group_entry = 6 + 14 * i;
    // The first two bytes of both kinds of entry are the width and the height.
    EXPECT_EQ(group[group_entry], ico[file_entry]) << "width of image " << i;
    EXPECT_EQ(group[group_entry + 1], ico[file_entry + 1]) << "height of image " << i;
    // Bytes 8 to 11 of a file entry are the image's size, and bytes 12 to 15 are its offset in the
    // file.
    const auto size = field<std::uint32_t>(ico, file_entry + 8);
    const auto offset = field<std::uint32_t>(ico, file_entry + 12);
    // Bytes 12 and 13 of a group entry are the id of that image's own icon resource.
    const auto id = field<std::uint16_t>(group, group_entry + 12);
    const auto image = resource(MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));  // RT_ICON
    EXPECT_EQ(image, std::string_view(ico).substr(offset, size)) << "image " << i;
    // Bytes 1 to 3 of a PNG's signature read "PNG".
    EXPECT_TRUE(image.substr(1, 3) == "PNG") << "image " << i << " is a PNG";
  }
}

TEST(Resources, TheManifestIsTheFileByteForByte) {
  const auto manifest = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  // The manifest resource must equal the copy of the file placed beside the test program, byte for
  // byte.
  EXPECT_EQ(manifest, varnek_test::read_file(own_folder() / L"VARNEK-EDR.exe.manifest"));
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string_view::npos);
}

TEST(Resources, VersionInformationNamesTheProduct) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(self, &ignored);
  ASSERT_GT(size, 0u);
  // The buffer is sized by the first call, and the second call fills it.
  std::string block(size, '\0');
  ASSERT_TRUE(::GetFileVersionInfoW(self, 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The high 16 bits are the major version and the low 16 the minor, so 0x00010001 is 1.1; a
  // product LS of 0 means the last two parts are zero.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  wchar_t* text = nullptr;
  // Strings are looked up under language 0000 and code page 04b0 (1200, UTF-16).
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\StringFileInfo\\000004b0\\ProductName",
                               reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), L"VARNEK EDR");
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\StringFileInfo\\000004b0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), L"1.1.0");
}

}  // namespace
