// The strict reader of config.json. It reads the object form and the array form of the record,
// skips unknown keys (whatever their value, however deep, without recursion), rejects
// duplicates and anything after the value, and says what it found where it expected something
// else.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "corvast_edr/config.hpp"
#include "utf8.hpp"

namespace corvast_edr::config {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  Result<Config> read_config();

 private:
  std::string_view in_;
  std::size_t pos_ = 0;

  [[nodiscard]] bool at_end() const { return pos_ >= in_.size(); }
  [[nodiscard]] char peek() const { return in_[pos_]; }

  // The error `message` at the current place (`consumed` bytes read so far).
  [[nodiscard]] AgentError error_at(std::string message, std::size_t consumed) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = consumed < in_.size() ? consumed : in_.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return AgentError::message(std::move(message) + " at line " + std::to_string(line) +
                               " column " + std::to_string(end - line_start));
  }
  [[nodiscard]] AgentError error(std::string message) const {
    return error_at(std::move(message), pos_);
  }
  // An error about the character under the cursor.
  [[nodiscard]] AgentError error_here(std::string message) const {
    return error_at(std::move(message), pos_ + 1);
  }

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Result<std::string> string(bool keep);
  Result<char32_t> hex4();
  Result<std::string> number_text();
  Result<void> literal(std::string_view word);
  Result<std::string> describe_scalar();
  Result<std::string> member_key(bool keep);
  Result<void> skip_value();
  Result<std::vector<std::string>> string_list();
  Result<bool> boolean();
  AgentError invalid_type(std::string_view expected);
  Result<Config> read_object();
  Result<Config> read_array();
};

Result<char32_t> Reader::hex4() {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    const char c = peek();
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected(error_here("invalid escape"));
    }
    value = value * 16 + digit;
    ++pos_;
  }
  return value;
}

// Reads a string at the cursor (on its opening quotation mark). With `keep` the unescaped text
// is returned and lone surrogates are rejected; without it the string is only checked.
Result<std::string> Reader::string(bool keep) {
  ++pos_;
  std::string out;
  for (;;) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    const char c = peek();
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) return std::unexpected(error("EOF while parsing a string"));
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::unexpected(std::move(unit.error()));
          char32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (keep) return std::unexpected(error("lone trailing surrogate in hex escape"));
            break;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
              pos_ += 2;
              auto low = hex4();
              if (!low) return std::unexpected(std::move(low.error()));
              if (*low >= 0xDC00 && *low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
              } else if (keep) {
                return std::unexpected(error("lone leading surrogate in hex escape"));
              } else {
                break;
              }
            } else if (keep) {
              return std::unexpected(error("lone leading surrogate in hex escape"));
            } else {
              break;
            }
          }
          if (keep) utf8::append(out, cp);
          break;
        }
        default: return std::unexpected(error("invalid escape"));
      }
      continue;
    }
    if (byte < 0x20) {
      return std::unexpected(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (byte < 0x80) {
      if (keep) out += c;
      ++pos_;
      continue;
    }
    const auto decoded = utf8::decode(in_.substr(pos_));
    if (!decoded) return std::unexpected(error_here("invalid unicode code point"));
    if (keep) out.append(in_.substr(pos_, decoded->length));
    pos_ += decoded->length;
  }
}

// Reads a number at the cursor and returns its text.
Result<std::string> Reader::number_text() {
  const std::size_t start = pos_;
  auto digit = [this] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  if (peek() == '-') ++pos_;
  if (!digit())
    return std::unexpected(at_end() ? error("EOF while parsing a value")
                                    : error_here("invalid number"));
  if (peek() == '0') {
    ++pos_;
    if (digit()) return std::unexpected(error_here("invalid number"));
  } else {
    while (digit()) ++pos_;
  }
  if (!at_end() && peek() == '.') {
    ++pos_;
    if (!digit())
      return std::unexpected(at_end() ? error("EOF while parsing a value")
                                      : error_here("invalid number"));
    while (digit()) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digit())
      return std::unexpected(at_end() ? error("EOF while parsing a value")
                                      : error_here("invalid number"));
    while (digit()) ++pos_;
  }
  return std::string(in_.substr(start, pos_ - start));
}

Result<void> Reader::literal(std::string_view word) {
  for (const char expected : word) {
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (peek() != expected) return std::unexpected(error_here("expected ident"));
    ++pos_;
  }
  return {};
}

// Describes the value at the cursor for an "invalid type" message, reading it when it is a
// scalar. Containers are named without being read.
Result<std::string> Reader::describe_scalar() {
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  const char c = peek();
  switch (c) {
    case '{': return std::string("map");
    case '[': return std::string("sequence");
    case 'n':
      if (auto ok = literal("null"); !ok) return std::unexpected(std::move(ok.error()));
      return std::string("null");
    case 't':
      if (auto ok = literal("true"); !ok) return std::unexpected(std::move(ok.error()));
      return std::string("boolean `true`");
    case 'f':
      if (auto ok = literal("false"); !ok) return std::unexpected(std::move(ok.error()));
      return std::string("boolean `false`");
    case '"': {
      auto text = string(true);
      if (!text) return std::unexpected(std::move(text.error()));
      std::string out = "string \"";
      for (const char ch : *text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
      return out;
    }
    default: break;
  }
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(error_here("expected value"));
  auto text = number_text();
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string& t = *text;
  if (t.find_first_of(".eE") == std::string::npos) {
    if (t.front() == '-') {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
      if (ec == std::errc() && end == t.data() + t.size())
        return "integer `" + std::to_string(value) + "`";
    } else {
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
      if (ec == std::errc() && end == t.data() + t.size())
        return "integer `" + std::to_string(value) + "`";
    }
  }
  const double value = std::strtod(t.c_str(), nullptr);
  if (!std::isfinite(value)) return std::unexpected(error("number out of range"));
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string shown = ec == std::errc() ? std::string(buffer, end) : t;
  if (shown.find('.') == std::string::npos) shown += ".0";
  return "floating point `" + shown + "`";
}

AgentError Reader::invalid_type(std::string_view expected) {
  auto found = describe_scalar();
  if (!found) return std::move(found.error());
  return error("invalid type: " + *found + ", expected " + std::string(expected));
}

// An object member's key and its colon; the key's text is kept only when `keep`.
Result<std::string> Reader::member_key(bool keep) {
  if (at_end()) return std::unexpected(error("EOF while parsing an object"));
  if (peek() != '"') return std::unexpected(error_here("key must be a string"));
  auto key = string(keep);
  if (!key) return key;
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing an object"));
  if (peek() != ':') return std::unexpected(error_here("expected `:`"));
  ++pos_;
  return key;
}

// Skips one well-formed value of any depth. Containers are tracked on a stack of their own,
// so deep nesting costs memory, never the call stack.
Result<void> Reader::skip_value() {
  std::vector<char> open;  // '{' or '['
  for (;;) {
    // A value is expected here.
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    const char c = peek();
    bool closed = false;
    if (c == '{' || c == '[') {
      ++pos_;
      skip_ws();
      const char closer = c == '{' ? '}' : ']';
      if (!at_end() && peek() == closer) {
        ++pos_;
        closed = true;
      } else {
        open.push_back(c);
        if (c == '[') continue;
        // The first key of an object.
        if (auto key = member_key(false); !key) return std::unexpected(std::move(key.error()));
        continue;
      }
    } else if (c == '"') {
      if (auto s = string(false); !s) return std::unexpected(std::move(s.error()));
    } else if (c == 'n' || c == 't' || c == 'f') {
      if (auto ok = literal(c == 'n' ? "null" : c == 't' ? "true" : "false"); !ok) return ok;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto n = number_text(); !n) return std::unexpected(std::move(n.error()));
    } else {
      return std::unexpected(error_here("expected value"));
    }
    (void)closed;
    // After a value: close containers or move on to the next member.
    for (;;) {
      if (open.empty()) return {};
      const bool in_object = open.back() == '{';
      skip_ws();
      if (at_end()) {
        return std::unexpected(
            error(in_object ? "EOF while parsing an object" : "EOF while parsing a list"));
      }
      const char next = peek();
      if (next == (in_object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (next != ',') {
        return std::unexpected(
            error_here(in_object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == (in_object ? '}' : ']'))
        return std::unexpected(error_here("trailing comma"));
      if (in_object) {
        if (auto key = member_key(false); !key) return std::unexpected(std::move(key.error()));
      }
      break;
    }
  }
}

Result<std::vector<std::string>> Reader::string_list() {
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  if (peek() != '[') return std::unexpected(invalid_type("a sequence"));
  ++pos_;
  std::vector<std::string> list;
  skip_ws();
  if (!at_end() && peek() == ']') {
    ++pos_;
    return list;
  }
  for (;;) {
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing a list"));
    if (peek() != '"') return std::unexpected(invalid_type("a string"));
    auto entry = string(true);
    if (!entry) return std::unexpected(std::move(entry.error()));
    list.push_back(std::move(*entry));
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing a list"));
    const char c = peek();
    if (c == ']') {
      ++pos_;
      return list;
    }
    if (c != ',') return std::unexpected(error_here("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') return std::unexpected(error_here("trailing comma"));
  }
}

Result<bool> Reader::boolean() {
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  if (peek() == 't') {
    if (auto ok = literal("true"); !ok) return std::unexpected(std::move(ok.error()));
    return true;
  }
  if (peek() == 'f') {
    if (auto ok = literal("false"); !ok) return std::unexpected(std::move(ok.error()));
    return false;
  }
  return std::unexpected(invalid_type("a boolean"));
}

Result<Config> Reader::read_object() {
  ++pos_;
  Config config;
  bool have_paths = false;
  bool have_telemetry = false;
  skip_ws();
  if (!at_end() && peek() == '}') {
    ++pos_;
  } else {
    for (;;) {
      skip_ws();
      auto key = member_key(true);
      if (!key) return std::unexpected(std::move(key.error()));
      if (*key == "protected_paths") {
        if (have_paths) return std::unexpected(error("duplicate field `protected_paths`"));
        auto list = string_list();
        if (!list) return std::unexpected(std::move(list.error()));
        config.protected_paths = std::move(*list);
        have_paths = true;
      } else if (*key == "process_telemetry") {
        if (have_telemetry) return std::unexpected(error("duplicate field `process_telemetry`"));
        auto value = boolean();
        if (!value) return std::unexpected(std::move(value.error()));
        config.process_telemetry = *value;
        have_telemetry = true;
      } else if (auto skipped = skip_value(); !skipped) {
        return std::unexpected(std::move(skipped.error()));
      }
      skip_ws();
      if (at_end()) return std::unexpected(error("EOF while parsing an object"));
      const char c = peek();
      if (c == '}') {
        ++pos_;
        break;
      }
      if (c != ',') return std::unexpected(error_here("expected `,` or `}`"));
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == '}') return std::unexpected(error_here("trailing comma"));
    }
  }
  if (!have_paths) return std::unexpected(error("missing field `protected_paths`"));
  return config;
}

Result<Config> Reader::read_array() {
  ++pos_;
  Config config;
  skip_ws();
  if (!at_end() && peek() == ']') {
    ++pos_;
    return std::unexpected(error("invalid length 0, expected struct Config with 2 elements"));
  }
  auto list = string_list();
  if (!list) return std::unexpected(std::move(list.error()));
  config.protected_paths = std::move(*list);
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing a list"));
  if (peek() == ']') {
    ++pos_;
    return config;
  }
  if (peek() != ',') return std::unexpected(error_here("expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (!at_end() && peek() == ']') return std::unexpected(error_here("trailing comma"));
  auto value = boolean();
  if (!value) return std::unexpected(std::move(value.error()));
  config.process_telemetry = *value;
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing a list"));
  if (peek() == ']') {
    ++pos_;
    return config;
  }
  if (peek() == ',') return std::unexpected(error_here("trailing characters"));
  return std::unexpected(error_here("expected `,` or `]`"));
}

Result<Config> Reader::read_config() {
  skip_ws();
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  Result<Config> config;
  if (peek() == '{') {
    config = read_object();
  } else if (peek() == '[') {
    config = read_array();
  } else {
    config = std::unexpected(invalid_type("struct Config"));
  }
  if (!config) return config;
  skip_ws();
  if (!at_end()) return std::unexpected(error_here("trailing characters"));
  return config;
}

}  // namespace

Result<Config> parse_file_text(std::string_view text) { return Reader(text).read_config(); }

}  // namespace corvast_edr::config
