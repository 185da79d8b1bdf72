/*
 * Checks the UTF-8 helpers: lossy swaps invalid bytes for the replacement character, is_valid
 * tells whether lossy would change anything, decode reads one code point with its byte length, and
 * append encodes one.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace corvast_edr::utf8 {
namespace {

const std::string fffd(kReplacement);

struct LossyCase {
  std::string input;
  std::string output;
};

// A well-formed start that is cut short counts as one bad run and gets a single replacement. A
// byte that can never continue the sequence, as in the overlong, surrogate and out-of-range rows,
// ends the run at once, so each byte there is replaced on its own.
TEST(Utf8, LossyReplacesEachMaximalBadSubsequenceOnce) {
  const LossyCase cases[] = {
      {"", ""},
      {"plain/ascii.txt", "plain/ascii.txt"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // an emoji
      {"\xFF", fffd},                                            // never a lead byte
      {"a\x80"
       "b",
       "a" + fffd + "b"},                               // lone continuation
      {"\xE6\x97", fffd},                               // cut short at the end
      {"\xE6\x97x", fffd + "x"},                        // cut short inside
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},                           // cut short
      {"\xF0\x9F\x98"
       "a\xF0\x9F\x98\x80",
       fffd + "a\xF0\x9F\x98\x80"},  // then a good one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.input), c.output) << ::testing::PrintToString(c.input);
    // is_valid must be true exactly when lossy returns its input unchanged, and lossy's output
    // must always be valid.
    EXPECT_EQ(is_valid(c.input), c.input == c.output) << ::testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid(lossy(c.input)));
  }
}

TEST(Utf8, DecodeGivesCodePointAndLength) {
  EXPECT_EQ(decode("a")->code_point, U'a');
  EXPECT_EQ(decode("\xC2\xA0")->code_point, U'\u00A0');
  EXPECT_EQ(decode("\xE3\x80\x80")->length, 3u);
  EXPECT_EQ(decode("\xF0\x9F\x98\x80")->code_point, U'\U0001F600');
  // Empty input and a cut-short sequence both give no result.
  EXPECT_FALSE(decode(""));
  EXPECT_FALSE(decode("\xE3\x80"));
}

TEST(Utf8, AppendEncodesEveryLength) {
  // Covers each encoded length from one to four bytes, plus zero and the highest code point.
  // Decoding must give the same value back, with a length equal to the bytes appended.
  for (const char32_t cp : {U'\u0000', U'A', U'\u00E9', U'\u65E5', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    append(text, cp);
    const auto back = decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code_point, cp);
    EXPECT_EQ(back->length, text.size());
  }
}

}  // namespace
}  // namespace corvast_edr::utf8
