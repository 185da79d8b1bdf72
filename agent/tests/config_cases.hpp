/*
 * Lists config.json texts that must fail to load, each paired with the opening words of the reason
 * the reader gives. The reader's own checks parse each text and compare the words before " at line
 * ", while the loading checks write each text to a file, expect "failed to parse" in front of the
 * same cause and confirm that the file is left byte for byte as it was.
 */
#pragma once
// Texts of config.json that the reader must reject, with the start of the cause it gives.

#include <string>
#include <vector>

namespace corvast_edr::testing {

// One rejected text; name is printed with each failed check so the case can be found.
struct RejectCase {
  std::string name;
  // Raw bytes handed to the reader as they are, including ones that are not JSON or not UTF-8.
  std::string text;
  std::string cause;  // the cause's message; the reader adds " at line L column C"
};

// Builds a new list on every call.
inline std::vector<RejectCase> reject_cases() {
  // The groups pin the format's rules: protected_paths is required and no key may appear twice,
  // even when spelled with escapes; the array form takes one or two elements, so an empty array is
  // a length error while a third element is trailing text; each field is type-checked and the
  // message names the value found; only space, tab, carriage return and line feed count as white
  // space, so a byte order mark, form feed or no-break space is refused; comments and single
  // quotes are refused; and values under unknown keys must still be well-formed.
  return {
      {"missing_paths", R"({"process_telemetry": true})", "missing field `protected_paths`"},
      {"empty_object", "{}", "missing field `protected_paths`"},
      {"duplicate_paths", R"({"protected_paths": [], "protected_paths": ["a"]})",
       "duplicate field `protected_paths`"},
      {"duplicate_telemetry",
       R"({"process_telemetry": true, "protected_paths": [], "process_telemetry": false})",
       "duplicate field `process_telemetry`"},
      {"duplicate_after_unescaping", R"({"protected_paths": [], "protected\u005fpaths": []})",
       "duplicate field `protected_paths`"},
      {"empty_array", "[]", "invalid length 0, expected struct Config with 2 elements"},
      {"three_elements", R"([["a"], true, false])", "trailing characters"},
      {"four_elements", R"([[], false, 1, 2])", "trailing characters"},
      {"array_bool_null", R"([["a"], null])", "invalid type: null, expected a boolean"},
      {"array_first_not_list", R"([true])", "invalid type: boolean `true`, expected a sequence"},
      {"paths_string", R"({"protected_paths": "C:\\a"})",
       R"(invalid type: string "C:\\a", expected a sequence)"},
      {"paths_null", R"({"protected_paths": null})", "invalid type: null, expected a sequence"},
      {"paths_object", R"({"protected_paths": {}})", "invalid type: map, expected a sequence"},
      {"paths_number", R"({"protected_paths": 3})",
       "invalid type: integer `3`, expected a sequence"},
      {"entry_number", R"({"protected_paths": ["a", 1]})",
       "invalid type: integer `1`, expected a string"},
      {"entry_null", R"({"protected_paths": [null]})", "invalid type: null, expected a string"},
      {"entry_list", R"({"protected_paths": [["a"]]})",
       "invalid type: sequence, expected a string"},
      {"telemetry_null", R"({"protected_paths": [], "process_telemetry": null})",
       "invalid type: null, expected a boolean"},
      {"telemetry_string", R"({"protected_paths": [], "process_telemetry": "true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"telemetry_number", R"({"protected_paths": [], "process_telemetry": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {"telemetry_negative", R"({"protected_paths": [], "process_telemetry": -7})",
       "invalid type: integer `-7`, expected a boolean"},
      {"telemetry_float", R"({"protected_paths": [], "process_telemetry": 1.5})",
       "invalid type: floating point `1.5`, expected a boolean"},
      {"top_string", R"("C:\\a")", R"(invalid type: string "C:\\a", expected struct Config)"},
      {"top_null", "null", "invalid type: null, expected struct Config"},
      {"top_true", "true", "invalid type: boolean `true`, expected struct Config"},
      {"top_number", "42", "invalid type: integer `42`, expected struct Config"},
      {"top_float", "1e3", "invalid type: floating point `1000.0`, expected struct Config"},
      {"text_after_object", R"({"protected_paths": []} x)", "trailing characters"},
      {"object_after_object", R"({"protected_paths": []}{})", "trailing characters"},
      {"comma_after_object", R"({"protected_paths": []},)", "trailing characters"},
      {"text_after_array", R"([[]] 1)", "trailing characters"},
      {"empty", "", "EOF while parsing a value"},
      {"whitespace_only", " \t\r\n  \n", "EOF while parsing a value"},
      {"byte_order_mark", "\xEF\xBB\xBF{\"protected_paths\": []}", "expected value"},
      {"form_feed_is_not_whitespace", "\f{\"protected_paths\": []}", "expected value"},
      {"no_break_space_is_not_whitespace", "{\"protected_paths\": []}\xC2\xA0",
       "trailing characters"},
      {"trailing_comma_object", R"({"protected_paths": [],})", "trailing comma"},
      {"trailing_comma_list", R"({"protected_paths": ["a",]})", "trailing comma"},
      {"unquoted_key", R"({protected_paths: []})", "key must be a string"},
      {"missing_colon", R"({"protected_paths" []})", "expected `:`"},
      {"missing_comma", R"({"protected_paths": [] "x": 1})", "expected `,` or `}`"},
      {"unclosed_object", R"({"protected_paths": [])", "EOF while parsing an object"},
      {"unclosed_list", R"({"protected_paths": ["a")", "EOF while parsing a list"},
      {"unclosed_string", R"({"protected_paths": ["a)", "EOF while parsing a string"},
      {"bad_escape", R"({"protected_paths": ["\q"]})", "invalid escape"},
      {"lone_surrogate", R"({"protected_paths": ["\ud800"]})",
       "lone leading surrogate in hex escape"},
      {"raw_control_character", "{\"protected_paths\": [\"a\tb\"]}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"bad_literal", R"({"protected_paths": [], "process_telemetry": tru})", "expected ident"},
      {"unknown_value_malformed", R"({"x": [1, 2,], "protected_paths": []})", "trailing comma"},
      {"unknown_value_unclosed", R"({"x": {"y": [1, {"z": 2}], "protected_paths": []})",
       "EOF while parsing an object"},
      {"leading_zero", R"({"x": 01, "protected_paths": []})", "invalid number"},
      {"bare_minus", R"({"x": -, "protected_paths": []})", "invalid number"},
      {"comment", "{\"protected_paths\": []} // note", "trailing characters"},
      {"single_quotes", "{'protected_paths': []}", "key must be a string"},
  };
}

}  // namespace corvast_edr::testing
