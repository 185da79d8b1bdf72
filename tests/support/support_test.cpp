// The shared test support: the parts whose failure would hide a test's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <varnek_test/support.hpp>

namespace {

// Points the system's temporary folder elsewhere for the scope.
class TmpdirOverride {
 public:
  // std::filesystem::temp_directory_path reads TMPDIR on POSIX, which is why the test changes it.
  explicit TmpdirOverride(const char* value) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value, 1);
  }
  // Restores the old value, or unsets TMPDIR when it was unset before, so later tests see the
  // original environment.
  ~TmpdirOverride() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  TmpdirOverride(const TmpdirOverride&) = delete;
  TmpdirOverride& operator=(const TmpdirOverride&) = delete;

 private:
  // Empty when TMPDIR was unset, which is different from an empty value.
  std::optional<std::string> old_;
};

TEST(TempDir, WhenNoFolderCanBeMadeItThrowsInsteadOfStandingForTheWorkingFolder) {
  // A folder in which nobody, not even root, can make one.
  const TmpdirOverride nowhere("/proc");
  // Making a folder in /proc fails with an error other than "already exists", so the constructor
  // stops retrying and throws.
  EXPECT_THROW(varnek_test::TempDir{}, std::system_error);
  EXPECT_THROW(varnek_test::TempDir{}.write("varnek-test-probe", "x"), std::system_error);
  // A path left empty would have pointed the write at the working folder.
  EXPECT_FALSE(std::filesystem::exists("varnek-test-probe")) << "written into the working folder";
}

TEST(TempDir, IsRemovedWithItsContentEvenWhenItsOwnerLostTheRightToWriteIt) {
  std::filesystem::path kept;
  {
    const varnek_test::TempDir dir;
    kept = dir.path();
    // The parents a/b are created by write.
    EXPECT_EQ(varnek_test::read_file(dir.write("a/b/file", "bytes")), "bytes");
    // With only read permission, the folder's content can no longer be removed until the
    // destructor adds the owner's rights back.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDir, NamesItsFolderAfterThePrefixAndGivesEachAFreshOne) {
  const varnek_test::TempDir first("varnek-prefix");
  const varnek_test::TempDir second("varnek-prefix");
  // The random part follows the prefix after a dash.
  EXPECT_TRUE(first.path().filename().string().starts_with("varnek-prefix-"));
  EXPECT_NE(first.path(), second.path());
  EXPECT_TRUE(std::filesystem::is_empty(second.path()));
}

TEST(Collector, AnswersOverTheRecordsPushedSoFar) {
  varnek_test::Collector<int> records;
  for (const int record : {1, 2, 3, 4}) records.push(record);
  EXPECT_EQ(records.count_if([](int r) { return r % 2 == 0; }), 2u);
  EXPECT_TRUE(records.any_of([](int r) { return r == 3; }));
  EXPECT_FALSE(records.any_of([](int r) { return r > 4; }));
  EXPECT_EQ(records.snapshot(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(WaitFor, GivesTheConditionsAnswerAtTheDeadline) {
  int asked = 0;
  // The condition never holds; with a 20 ms deadline and 5 ms polling it is asked at least once in
  // the loop and once more at the end.
  EXPECT_FALSE(varnek_test::wait_for([&] { return ++asked < 0; }, std::chrono::milliseconds(20)));
  EXPECT_GE(asked, 2);
  // `asked` keeps counting from the first wait; the condition turns true once it passes 5.
  EXPECT_TRUE(varnek_test::wait_for([&] { return ++asked > 5; }));
}

}  // namespace
