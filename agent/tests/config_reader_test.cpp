// The strict reader of config.json: what it accepts, what it rejects, and with which cause.
#include <gtest/gtest.h>

#include "config_cases.hpp"
#include "corvast_edr/config.hpp"

namespace corvast_edr::config {
namespace {

// A text the reader must accept and the record it must give, compared with Config's operator==.
struct AcceptCase {
  std::string name;
  std::string text;
  // Written as {protected_paths, process_telemetry}.
  Config config;
};

std::vector<AcceptCase> accept_cases() {
  // Builds an unknown value nested 200000 containers deep, 100000 lists each opening an object, so
  // that skipping an unknown value must cope with that depth and the known key after it must still
  // be read.
  std::string deep = R"({"x": )";
  for (int i = 0; i < 100000; ++i) deep += "[{\"k\":";
  deep += "null";
  for (int i = 0; i < 100000; ++i) deep += "}]";
  deep += R"(, "protected_paths": ["a"]})";
  // An absent process_telemetry reads as false; keys are compared after unescaping and with exact
  // letter case, so differently cased keys are unknown and their values are ignored whatever their
  // type; a lone surrogate escape is refused in an entry but accepted inside a skipped value.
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
  // ASSERT ends the check at the first failing case, so the cases after it are not run.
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
    // Needed because a missing place makes find give npos and substr keep the whole text, which
    // the comparison above would then judge alone.
    EXPECT_NE(text.find(" at line "), std::string::npos) << c.name << ": " << text;
    // parse_file_text gives a single message; Config::load puts "failed to parse" with the path in
    // front of it as a second link.
    EXPECT_EQ(parsed.error().chain.size(), 1u) << c.name;
  }
}

// Like RejectCase, but the message is compared whole.
struct PlacedCase {
  std::string name;
  std::string text;
  std::string error;  // the whole cause, its place included
};

// The place of each cause, at every spot where a container goes on, ends or breaks off.
std::vector<PlacedCase> placed_cases() {
  // Columns count bytes from 1 and point at the offending byte: in {"protected_paths": [] "x": 1}
  // the stray quote is the 24th byte. At end of input the place is the last byte read, so the
  // 22-byte {"protected_paths": [] ends at column 22 and "{" at column 1. After the array form's
  // boolean only "]" may follow, so a comma there is trailing characters at column 10, and an
  // empty array form is judged at its "]", column 4 of " [ ] ".
  return {
      {"object_missing_comma", R"({"protected_paths": [] "x": 1})",
       "expected `,` or `}` at line 1 column 24"},
      {"object_trailing_comma", R"({"protected_paths": [],})",
       "trailing comma at line 1 column 24"},
      {"object_ends_after_member", R"({"protected_paths": [])",
       "EOF while parsing an object at line 1 column 22"},
      {"object_ends_after_comma", R"({"protected_paths": [], )",
       "EOF while parsing an object at line 1 column 24"},
      {"object_ends_after_opening", "{", "EOF while parsing an object at line 1 column 1"},
      {"list_missing_comma", R"({"protected_paths": ["a" "b"]})",
       "expected `,` or `]` at line 1 column 26"},
      {"list_trailing_comma", R"({"protected_paths": ["a",]})",
       "trailing comma at line 1 column 26"},
      {"list_ends_after_entry", R"({"protected_paths": ["a")",
       "EOF while parsing a list at line 1 column 24"},
      {"list_ends_after_comma", R"({"protected_paths": ["a",)",
       "EOF while parsing a list at line 1 column 25"},
      {"list_ends_after_opening", R"({"protected_paths": [)",
       "EOF while parsing a list at line 1 column 21"},
      {"array_missing_comma", "[[] true]", "expected `,` or `]` at line 1 column 5"},
      {"array_trailing_comma", "[[],]", "trailing comma at line 1 column 5"},
      {"array_ends_after_list", "[[]", "EOF while parsing a list at line 1 column 3"},
      {"array_ends_after_comma", "[[],", "EOF while parsing a value at line 1 column 4"},
      {"array_ends_after_boolean", "[[], true", "EOF while parsing a list at line 1 column 9"},
      {"array_junk_after_boolean", "[[], true x]", "expected `,` or `]` at line 1 column 11"},
      {"array_third_element", "[[], true, false]", "trailing characters at line 1 column 10"},
      {"array_comma_after_boolean", "[[], true,]", "trailing characters at line 1 column 10"},
      {"array_empty_with_spaces", " [ ] ",
       "invalid length 0, expected struct Config with 2 elements at line 1 column 4"},
      {"array_ends_after_opening", "[", "EOF while parsing a value at line 1 column 1"},
      {"skipped_list_missing_comma", R"({"x": [1 2], "protected_paths": []})",
       "expected `,` or `]` at line 1 column 10"},
      {"skipped_object_missing_comma", R"({"x": {"a": 1 "b": 2}, "protected_paths": []})",
       "expected `,` or `}` at line 1 column 15"},
      {"skipped_list_trailing_comma", R"({"x": [1,], "protected_paths": []})",
       "trailing comma at line 1 column 10"},
      {"skipped_object_trailing_comma", R"({"x": {"a": 1,}, "protected_paths": []})",
       "trailing comma at line 1 column 15"},
      {"skipped_list_ends", R"({"x": [1)", "EOF while parsing a list at line 1 column 8"},
      {"skipped_object_ends", R"({"x": {"a": 1)",
       "EOF while parsing an object at line 1 column 13"},
      {"skipped_list_ends_after_opening", R"({"x": [)",
       "EOF while parsing a value at line 1 column 7"},
      {"skipped_object_ends_after_opening", R"({"x": {)",
       "EOF while parsing an object at line 1 column 7"},
      {"skipped_empty_object_ends", R"({"x": {})",
       "EOF while parsing an object at line 1 column 8"},
      {"skipped_missing_colon", R"({"x": {"a" 1}})", "expected `:` at line 1 column 12"},
      {"skipped_first_key_not_string", R"({"x": {1: 2}})",
       "key must be a string at line 1 column 8"},
      {"skipped_next_key_not_string", R"({"x": {"a": 1, 2: 3}})",
       "key must be a string at line 1 column 16"},
      {"skipped_number_ends", R"({"x": 1e)", "EOF while parsing a value at line 1 column 8"},
      {"skipped_fraction_without_digits", R"({"x": 1., "protected_paths": []})",
       "invalid number at line 1 column 9"},
      {"bad_hex_digit", R"({"protected_paths": ["\u12G4"]})", "invalid escape at line 1 column 27"},
      {"lone_trailing_surrogate", R"({"protected_paths": ["\udc00"]})",
       "lone trailing surrogate in hex escape at line 1 column 28"},
      {"surrogate_then_other_escape", R"({"protected_paths": ["\ud800\u0041"]})",
       "lone leading surrogate in hex escape at line 1 column 34"},
      {"not_utf8", "{\"protected_paths\": [\"\xFF\"]}",
       "invalid unicode code point at line 1 column 23"},
      {"number_out_of_range", R"({"protected_paths": [], "process_telemetry": 1e999})",
       "number out of range at line 1 column 50"},
      {"literal_cut_short", "nul", "EOF while parsing a value at line 1 column 3"},
      {"array_boolean_is_string", R"([["a"], "x"])",
       R"(invalid type: string "x", expected a boolean at line 1 column 11)"},
      {"duplicate_after_its_value", R"({"protected_paths": [], "protected_paths": []})",
       "duplicate field `protected_paths` at line 1 column 42"},
      {"missing_field_at_the_end", R"({"process_telemetry": true})",
       "missing field `protected_paths` at line 1 column 27"},
      {"later_line", "{\n  \"protected_paths\": [\n    \"a\"\n    \"b\"\n  ]\n}",
       "expected `,` or `]` at line 4 column 5"},
  };
}

// Compares the whole message, place included.
TEST(ConfigReader, PlacesEachCauseWhereItWasFound) {
  for (const auto& c : placed_cases()) {
    const auto parsed = parse_file_text(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().text(), c.error) << c.name;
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
  // Raw bytes are checked both in an entry and inside a value that is otherwise skipped under the
  // unknown key "x".
  EXPECT_FALSE(parse_file_text("{\"protected_paths\": [\"\xFF\"]}"));
  EXPECT_FALSE(parse_file_text("{\"x\": \"\xED\xA0\x80\", \"protected_paths\": []}"));
}

TEST(ConfigReader, ReadsWhatTheWriterWrites) {
  // Entries with quotes, backslashes, control bytes and multibyte text, with both telemetry values
  // among the records, must come back equal after to_file_text and parse_file_text.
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
