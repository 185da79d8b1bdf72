// The strict reader of config.json. It reads the object form and the array form of the record,
// skips unknown keys (whatever their value, however deep, without recursion), rejects
// duplicates and anything after the value, and says what it found where it expected something
// else. The JSON tokens and punctuation come from the lexer.
#include <string>
#include <vector>

#include "config_lexer.hpp"
#include "corvast_edr/config.hpp"

namespace corvast_edr::config {
namespace {

Result<std::vector<std::string>> string_list(Lexer& in) {
  in.skip_ws();
  if (in.at_end()) return std::unexpected(in.error("EOF while parsing a value"));
  if (in.peek() != '[') return std::unexpected(in.invalid_type("a sequence"));
  std::vector<std::string> list;
  // A list may be empty; enter returns true at end of input, so the check below reports the EOF as
  // inside a list.
  for (bool more = in.enter(']'); more;) {
    if (in.at_end()) return std::unexpected(in.error("EOF while parsing a list"));
    // Every element must be a string: "[1]" fails with "invalid type: integer `1`, expected a
    // string".
    if (in.peek() != '"') return std::unexpected(in.invalid_type("a string"));
    auto entry = in.string(true);
    if (!entry) return propagate(entry);
    list.push_back(std::move(*entry));
    auto next = in.another_element(']');
    if (!next) return propagate(next);
    more = *next;
  }
  return list;
}

Result<bool> boolean(Lexer& in) {
  in.skip_ws();
  if (in.at_end()) return std::unexpected(in.error("EOF while parsing a value"));
  if (in.peek() == 't') {
    if (auto ok = in.literal("true"); !ok) return propagate(ok);
    return true;
  }
  if (in.peek() == 'f') {
    if (auto ok = in.literal("false"); !ok) return propagate(ok);
    return false;
  }
  return std::unexpected(in.invalid_type("a boolean"));
}

// protected_paths is required, while process_telemetry may be absent and then keeps Config's
// false. Unknown keys are skipped, and a repeated unknown key is not refused.
Result<Config> read_object(Lexer& in) {
  Config config;
  bool have_paths = false;
  bool have_telemetry = false;
  for (bool more = in.enter('}'); more;) {
    auto key = in.member_key(true);
    if (!key) return propagate(key);
    if (*key == "protected_paths") {
      // A duplicate is caught right after its key's colon, before its value is read, so the
      // error's place is that colon.
      if (have_paths) return std::unexpected(in.error("duplicate field `protected_paths`"));
      auto list = string_list(in);
      if (!list) return propagate(list);
      config.protected_paths = std::move(*list);
      have_paths = true;
    } else if (*key == "process_telemetry") {
      if (have_telemetry) return std::unexpected(in.error("duplicate field `process_telemetry`"));
      auto value = boolean(in);
      if (!value) return propagate(value);
      config.process_telemetry = *value;
      have_telemetry = true;
    } else if (auto skipped = in.skip_value(); !skipped) {
      return propagate(skipped);
    }
    auto next = in.another_element('}');
    if (!next) return propagate(next);
    more = *next;
  }
  if (!have_paths) return std::unexpected(in.error("missing field `protected_paths`"));
  return config;
}

Result<Config> read_array(Lexer& in) {
  // "[]" is refused because the record needs at least its list.
  if (!in.enter(']')) {
    return std::unexpected(in.error("invalid length 0, expected struct Config with 2 elements"));
  }
  Config config;
  auto list = string_list(in);
  if (!list) return propagate(list);
  config.protected_paths = std::move(*list);
  auto more = in.another_element(']');
  if (!more) return propagate(more);
  // With one element, process_telemetry keeps its default of false.
  if (!*more) return config;
  auto value = boolean(in);
  if (!value) return propagate(value);
  config.process_telemetry = *value;
  // A third element is refused at its comma, before anything of it is read.
  in.skip_ws();
  // For "[[],true,1]" the error falls on the second comma.
  if (!in.at_end() && in.peek() == ',') {
    return std::unexpected(in.error_here("trailing characters"));
  }
  more = in.another_element(']');
  if (!more) return propagate(more);
  return config;
}

}  // namespace

// Top level must be an object or array; "5" gives "invalid type: integer `5`, expected struct
// Config". After the record only whitespace may follow, so "{...} x" fails with trailing
// characters.
Result<Config> parse_file_text(std::string_view text) {
  Lexer in(text);
  in.skip_ws();
  if (in.at_end()) return std::unexpected(in.error("EOF while parsing a value"));
  Result<Config> config;
  if (in.peek() == '{') {
    config = read_object(in);
  } else if (in.peek() == '[') {
    config = read_array(in);
  } else {
    config = std::unexpected(in.invalid_type("struct Config"));
  }
  if (!config) return config;
  in.skip_ws();
  if (!in.at_end()) return std::unexpected(in.error_here("trailing characters"));
  return config;
}

}  // namespace corvast_edr::config
