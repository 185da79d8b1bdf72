// The data folder: where it is, and how it is made and checked before anything in it is used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvast_edr/config.hpp"
#include "test_support.hpp"

namespace corvast_edr::config {
namespace {

using corvast_edr::testing::EnvOverride;
using varnek_test::read_file;
using varnek_test::TempDir;
using varnek_test::write_file;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DataDir, IsTheHomeFolderOrTmpJoinedWithTheDotFolder) {
  EXPECT_EQ(data_dir(std::filesystem::path("/home/user")), "/home/user/.corvast-edr");
  EXPECT_EQ(data_dir(std::filesystem::path("/home/user/")), "/home/user/.corvast-edr");
  EXPECT_EQ(data_dir(std::nullopt), "/tmp/.corvast-edr");
  const EnvOverride home("HOME", "/home/other");
  EXPECT_EQ(data_dir(), "/home/other/.corvast-edr");
}

TEST(PrepareDataDir, MakesAMissingFolderForTheUserAloneWhateverTheUmask) {
  TempDir tmp;
  const auto dir = tmp / "a" / "b" / ".corvast-edr";
  const mode_t umask_before = ::umask(0);
  const auto made = prepare_data_dir(dir);
  ::umask(umask_before);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a" / "b"));

  // A folder that is there and passes is left as it is, with what it holds.
  ::chmod(dir.c_str(), 0755);
  write_file(dir / "config.json", "kept");
  ASSERT_TRUE(prepare_data_dir(dir));
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(read_file(dir / "config.json"), "kept");
}

TEST(PrepareDataDir, AFileInTheWayIsNotUsedAndStays) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  for (const auto& dir : {tmp / "file", tmp / "file" / ".corvast-edr"}) {
    const auto made = prepare_data_dir(dir);
    ASSERT_FALSE(made) << dir;
    EXPECT_EQ(made.error().text(),
              "data folder " + dir.string() + " is not used: Not a directory (os error 20)");
  }
  EXPECT_EQ(read_file(tmp / "file"), "x");
}

}  // namespace
}  // namespace corvast_edr::config
