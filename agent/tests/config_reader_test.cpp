// The strict reader of config.json: what it accepts, what it rejects, and with which cause.
#include <gtest/gtest.h>

#include "config_cases.hpp"
#include "corvast_edr/config.hpp"

namespace corvast_edr::config {
namespace {

struct AcceptCase {
  std::string name;
  std::string text;
  Config config;
};

std::vector<AcceptCase> accept_cases() {
  std::string deep = R"({"x": )";
  for (int i = 0; i < 100000; ++i) deep += "[{\"k\":";
  deep += "null";
  for (int i = 0; i < 100000; ++i) deep += "}]";
  deep += R"(, "protected_paths": ["a"]})";
  return {
      {"compact", R"({"protected_paths":["a","b"],"process_telemetry":true})", {{"a", "b"}, true}},
      {"whitespace_around_every_token",
       " \t\r\n{ \"protected_paths\" :\n[ \"a\" ,\r\n\"b\" ] ,\t\"process_telemetry\" : false } "
       "\r\n\t ",
       {{"a", "b"}, false}},
      {"keys_in_any_order",
       R"({"process_telemetry": true, "protected_paths": ["a"]})",
       {{"a"}, true}},
      {"telemetry_absent", R"({"protected_paths": ["a"]})", {{"a"}, false}},
      {"empty_list", R"({"protected_paths": []})", {{}, false}},
      {"unknown_scalars",
       R"({"a": 1, "b": -2.5e-3, "c": "x", "d": null, "e": true, "protected_paths": []})",
       {{}, false}},
      {"unknown_nested",
       R"({"x": {"y": [1, {"z": [[], {}, "\"]"]}], "w": {}}, "protected_paths": ["p"]})",
       {{"p"}, false}},
      {"unknown_nested_deep", deep, {{"a"}, false}},
      {"unknown_after_fields",
       R"({"protected_paths": ["p"], "process_telemetry": true, "z": [0]})",
       {{"p"}, true}},
      {"unknown_value_with_lone_surrogate",
       R"({"x": "\udc00", "protected_paths": []})",
       {{}, false}},
      {"keys_match_after_unescaping",
       R"({"protected\u005fpaths": ["a"], "\u0070rocess_telemetry": true})",
       {{"a"}, true}},
      {"letter_case_is_an_unknown_key",
       R"({"Protected_Paths": 5, "PROCESS_TELEMETRY": "x", "protected_paths": ["a"]})",
       {{"a"}, false}},
      {"array_form", R"([["a", "b"], true])", {{"a", "b"}, true}},
      {"array_form_list_alone", R"([["C:\\x"]])", {{"C:\\x"}, false}},
      {"array_form_whitespace", " [ [ ] , false ] ", {{}, false}},
      {"escapes_in_entries",
       R"({"protected_paths": ["\"\\\/\b\f\n\r\t\u0001\u65e5\ud83d\ude00"]})",
       {{"\"\\/\b\f\n\r\t\x01\xE6\x97\xA5\xF0\x9F\x98\x80"}, false}},
      {"utf8_in_entries",
       "{\"protected_paths\": [\"C:\\\\\xE6\x97\xA5\xE6\x9C\xAC\"]}",
       {{"C:\\\xE6\x97\xA5\xE6\x9C\xAC"}, false}},
      {"trailing_spaces_and_line_breaks", "{\"protected_paths\": []}   \n\n\r\n", {{}, false}},
  };
}

TEST(ConfigReader, AcceptsWhatTheFormatAllows) {
  for (const auto& c : accept_cases()) {
    const auto parsed = parse_file_text(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.config) << c.name;
  }
}

TEST(ConfigReader, RejectsWithTheCauseAndItsPlace) {
  for (const auto& c : testing::reject_cases()) {
    const auto parsed = parse_file_text(c.text);
    ASSERT_FALSE(parsed) << c.name;
    const std::string& text = parsed.error().text();
    EXPECT_EQ(text.substr(0, text.find(" at line ")), c.cause) << c.name << ": " << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(parsed.error().chain.size(), 1u) << c.name;
  }
}

TEST(ConfigReader, PlaceCountsLinesFromOne) {
  const auto parsed =
      parse_file_text("{\n  \"protected_paths\": [],\n  \"process_telemetry\": null\n}");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().text().find(" at line 3 column "), std::string::npos)
      << parsed.error().text();
}

TEST(ConfigReader, RejectsBytesThatAreNotUtf8InStrings) {
  EXPECT_FALSE(parse_file_text("{\"protected_paths\": [\"\xFF\"]}"));
  EXPECT_FALSE(parse_file_text("{\"x\": \"\xED\xA0\x80\", \"protected_paths\": []}"));
}

TEST(ConfigReader, ReadsWhatTheWriterWrites) {
  const Config configs[] = {
      {{}, false},
      {{}, true},
      {{"/etc/hosts", "/home/u/.ssh"}, false},
      {{"\"quoted\"", "back\\slash", "tab\tand\x01\x1f\x7f", "\xE6\x97\xA5/\xF0\x9F\x98\x80"},
       true},
  };
  for (const auto& config : configs) {
    const auto parsed = parse_file_text(to_file_text(config));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, config);
  }
}

}  // namespace
}  // namespace corvast_edr::config
