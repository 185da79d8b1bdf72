/*
 * Implements the Lexer's readers over a string_view with a byte cursor pos_, each failure an
 * AgentError that names a line and a column. Every reader starts at the cursor and, on success,
 * leaves it just after what it read. Callers therefore chain them: enter, then member_key for
 * objects, a value reader, then another_element. skip_value combines the same pieces with its own
 * stack of closers to pass over a value of any depth. describe_scalar reads the value it names, so
 * an invalid-type error can show it, e.g. integer `5`.
 */
#include "config_lexer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "utf8.hpp"

namespace corvast_edr::config {

AgentError Lexer::error_at(std::string message, std::size_t consumed) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  // error_here at the end of the text would count one byte past it; clamping keeps the loop inside
  // the text.
  const std::size_t end = consumed < in_.size() ? consumed : in_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return AgentError::message(std::move(message) + " at line " + std::to_string(line) + " column " +
                             std::to_string(end - line_start));
}

// Reads exactly four hex digits of either case, most significant first, so "00e9" gives 0xE9.
// Digits read before a bad one stay consumed.
Result<char32_t> Lexer::hex4() {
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

Result<std::string> Lexer::string(bool keep) {
  // The caller has the cursor on the opening quotation mark; it is stepped over unchecked.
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
          if (!unit) return propagate(unit);
          char32_t cp = *unit;
          // A lone trailing surrogate is refused with `keep`; without it the escape is accepted
          // and adds nothing, since the text is only being checked.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (keep) return std::unexpected(error("lone trailing surrogate in hex escape"));
            break;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
              pos_ += 2;
              auto low = hex4();
              if (!low) return propagate(low);
              if (*low >= 0xDC00 && *low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
              } else if (keep) {
                return std::unexpected(error("lone leading surrogate in hex escape"));
              } else {
                // The second escape's digits are already consumed here, so without `keep` both
                // escapes are dropped.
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
    // Raw bytes below 0x20 must be escaped; error_here counts the offending byte as read.
    if (byte < 0x20) {
      return std::unexpected(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (byte < 0x80) {
      if (keep) out += c;
      ++pos_;
      continue;
    }
    // A non-ASCII byte starts a UTF-8 sequence that is checked by decoding and copied unchanged;
    // the decoded length moves the cursor past the whole sequence.
    const auto decoded = utf8::decode(in_.substr(pos_));
    if (!decoded) return std::unexpected(error_here("invalid unicode code point"));
    if (keep) out.append(in_.substr(pos_, decoded->length));
    pos_ += decoded->length;
  }
}

// Precondition: the cursor is on '-' or a digit, since peek() is called before any end check. The
// JSON number grammar is kept: "-0.5e+3" is accepted, "01" is refused at the 1, and "1." is
// refused after the dot.
Result<std::string> Lexer::number_text() {
  const std::size_t start = pos_;
  auto digit = [this] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  // Where digits must follow and do not.
  auto no_digits = [this] {
    return std::unexpected(at_end() ? error("EOF while parsing a value")
                                    : error_here("invalid number"));
  };
  if (peek() == '-') ++pos_;
  if (!digit()) return no_digits();
  if (peek() == '0') {
    ++pos_;
    if (digit()) return std::unexpected(error_here("invalid number"));
  } else {
    while (digit()) ++pos_;
  }
  if (!at_end() && peek() == '.') {
    ++pos_;
    if (!digit()) return no_digits();
    while (digit()) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digit()) return no_digits();
    while (digit()) ++pos_;
  }
  return std::string(in_.substr(start, pos_ - start));
}

// Compares byte by byte and does not look past the word, so "truex" reads "true" and leaves the x
// for the caller's next check.
Result<void> Lexer::literal(std::string_view word) {
  for (const char expected : word) {
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (peek() != expected) return std::unexpected(error_here("expected ident"));
    ++pos_;
  }
  return {};
}

// Containers are only named and not read; scalars are consumed so that a malformed one reports its
// own error instead.
Result<std::string> Lexer::describe_scalar() {
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  const char c = peek();
  switch (c) {
    case '{': return std::string("map");
    case '[': return std::string("sequence");
    case 'n':
      if (auto ok = literal("null"); !ok) return propagate(ok);
      return std::string("null");
    case 't':
      if (auto ok = literal("true"); !ok) return propagate(ok);
      return std::string("boolean `true`");
    case 'f':
      if (auto ok = literal("false"); !ok) return propagate(ok);
      return std::string("boolean `false`");
    case '"': {
      auto text = string(true);
      if (!text) return propagate(text);
      std::string out = "string \"";
      for (const char ch : *text) {
        // Only quotation marks and backslashes are escaped again, so control characters decoded
        // from escapes appear raw in the message.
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
  if (!text) return propagate(text);
  const std::string& t = *text;
  // Text without '.', 'e' or 'E' is tried as an integer: int64 when negative, otherwise uint64.
  // "18446744073709551616" overflows uint64 and so falls through to floating point
  // `18446744073709551616.0`.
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
  // A value such as "1e400" parses to infinity and is reported as out of range instead of being
  // described.
  if (!std::isfinite(value)) return std::unexpected(error("number out of range"));
  // The fixed form of a finite double needs at most about 309 integer digits or 324 fraction
  // digits, within 400 bytes; if to_chars still fails, the source text is shown. Example: "1.5e3"
  // prints "1500", shown as "1500.0".
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string shown = ec == std::errc() ? std::string(buffer, end) : t;
  if (shown.find('.') == std::string::npos) shown += ".0";
  return "floating point `" + shown + "`";
}

AgentError Lexer::invalid_type(std::string_view expected) {
  auto found = describe_scalar();
  // When the value at the cursor is itself malformed, its own error is reported instead of the
  // type mismatch.
  if (!found) return std::move(found.error());
  return error("invalid type: " + *found + ", expected " + std::string(expected));
}

// Precondition: the cursor is on the opener. End of input also returns true, so the caller's next
// read reports the EOF.
bool Lexer::enter(char closer) {
  ++pos_;
  skip_ws();
  if (at_end() || peek() != closer) return true;
  ++pos_;
  return false;
}

Result<bool> Lexer::another_element(char closer) {
  const bool object = closer == '}';
  skip_ws();
  if (at_end()) {
    return std::unexpected(
        error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
  }
  if (peek() == closer) {
    ++pos_;
    return false;
  }
  if (peek() != ',') {
    return std::unexpected(error_here(object ? "expected `,` or `}`" : "expected `,` or `]`"));
  }
  ++pos_;
  skip_ws();
  // For "[1,]" this fails at the ']', counting it as read.
  if (!at_end() && peek() == closer) return std::unexpected(error_here("trailing comma"));
  return true;
}

Result<std::string> Lexer::member_key(bool keep) {
  // No whitespace is skipped first: enter and another_element have already skipped it. Whitespace
  // after the colon is left for the value's reader.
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

// Open containers are kept on a stack of their own, so deep nesting costs memory, never the
// call stack.
Result<void> Lexer::skip_value() {
  std::vector<char> closers;  // of the containers around the cursor, innermost last
  for (;;) {
    // A value is expected here.
    skip_ws();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    const char c = peek();
    if (c == '{' || c == '[') {
      const char closer = c == '{' ? '}' : ']';
      // An empty container is a finished value and goes on to the closing loop below without being
      // pushed.
      if (enter(closer)) {
        closers.push_back(closer);
        if (c == '{') {
          if (auto key = member_key(false); !key) return propagate(key);
        }
        continue;
      }
    } else if (c == '"') {
      if (auto s = string(false); !s) return propagate(s);
    } else if (c == 'n' || c == 't' || c == 'f') {
      // Result<void> is already the return type, so the error passes on without propagate.
      if (auto ok = literal(c == 'n' ? "null" : c == 't' ? "true" : "false"); !ok) return ok;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto n = number_text(); !n) return propagate(n);
    } else {
      return std::unexpected(error_here("expected value"));
    }
    // After a value: close containers until one goes on with another element.
    for (;;) {
      // For "[[1],2]", after the 1 the inner ']' pops one closer, the comma then breaks out for
      // the 2, and after the 2 the outer ']' empties the stack and returns.
      if (closers.empty()) return {};
      auto more = another_element(closers.back());
      if (!more) return propagate(more);
      if (*more) break;
      closers.pop_back();
    }
    // Inside an object every further element begins with a key and its colon.
    if (closers.back() == '}') {
      if (auto key = member_key(false); !key) return propagate(key);
    }
  }
}

}  // namespace corvast_edr::config
