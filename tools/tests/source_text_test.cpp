/*
 * Checks the source-text helpers on their edge cases: which bytes become escapes, where lines of
 * bytes break, and how the file write behaves on success and on a missing folder.
 */
#include "source_text.hpp"

#include <gtest/gtest.h>

#include <varnek_test/support.hpp>

namespace varnek_tools {
namespace {

TEST(CppStringLiteral, EscapesWhatACompilerWouldReadDifferently) {
  struct Case {
    std::string_view text;
    std::string_view literal;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/index.html", R"("/index.html")"},
      {"a\"b", R"("a\042b")"},
      {"a\\b", R"("a\134b")"},
      {"?"
       "?=",
       R"("\077\077=")"},
      {"tab\there", R"("tab\011here")"},
      {"\xc3\xa9", R"("\303\251")"},
      {std::string_view("\0"
                        "1",
                        2),
       R"("\0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpp_string_literal(c.text), c.literal) << c.literal;
}

TEST(CppByteList, SixteenHexBytesToALine) {
  std::vector<std::uint8_t> bytes(17);
  bytes[0] = 0xab;
  bytes[16] = 0x01;
  // Seventeen bytes fill one line of 16 and start a second.
  EXPECT_EQ(cpp_byte_list(bytes),
            "\n    0xab,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,"
            "\n    0x01,\n");
  EXPECT_EQ(cpp_byte_list({}), "\n");
}

TEST(WriteFileAtomically, ReplacesTheFileAndLeavesNoTemporary) {
  varnek_test::TempDir dir;
  const auto file = dir.write("out.cpp", "old");
  ASSERT_TRUE(write_file_atomically(file, "new text\n"));
  EXPECT_EQ(read_file(file).value(), "new text\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.cpp.tmp"));
}

TEST(WriteFileAtomically, FailsCleanlyInAMissingFolder) {
  varnek_test::TempDir dir;
  // The temporary cannot be created in a folder that does not exist, so the rename is never
  // reached.
  const auto written = write_file_atomically(dir.path() / "no" / "out.cpp", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("cannot create"), std::string::npos);
}

TEST(ReadFile, MissingFileIsAnError) {
  varnek_test::TempDir dir;
  EXPECT_FALSE(read_file(dir.path() / "absent"));
}

}  // namespace
}  // namespace varnek_tools
