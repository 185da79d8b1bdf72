#pragma once
// The JSON side of the config.json reader: a cursor over the text with its tokens (strings,
// numbers, literals), the punctuation between elements, the skipping of values nobody asked
// for, and errors that name their place. What the record's fields must hold is the reader's
// business (config_reader.cpp).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "corvast_edr/error.hpp"

namespace corvast_edr::config {

// Passes a failed result's error on to the caller: `if (!x) return propagate(x);`.
template <class T>
[[nodiscard]] std::unexpected<AgentError> propagate(Result<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : in_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ >= in_.size(); }
  [[nodiscard]] char peek() const { return in_[pos_]; }

  // The error `message` at the cursor, after what has been read so far.
  [[nodiscard]] AgentError error(std::string message) const {
    return error_at(std::move(message), pos_);
  }
  // An error about the character under the cursor.
  [[nodiscard]] AgentError error_here(std::string message) const {
    return error_at(std::move(message), pos_ + 1);
  }
  // "invalid type: " + what stands at the cursor + ", expected " + `expected`.
  [[nodiscard]] AgentError invalid_type(std::string_view expected);

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // A string at the cursor (on its opening quotation mark). With `keep` the unescaped text is
  // returned and lone surrogates are refused; without it the string is only checked.
  Result<std::string> string(bool keep);
  // A number at the cursor, as its text.
  Result<std::string> number_text();
  Result<void> literal(std::string_view word);

  // Steps into the object or list opened at the cursor and past any whitespace; false when it
  // is empty, its `closer` then read too.
  bool enter(char closer);
  // After an element of an open object or list: true when a comma announces another element,
  // false when `closer` ended the container. A comma right before the closer is refused.
  Result<bool> another_element(char closer);
  // An object member's key and its colon; the key's text is kept only when `keep`.
  Result<std::string> member_key(bool keep);
  // Skips one well-formed value of any depth.
  Result<void> skip_value();

 private:
  std::string_view in_;
  std::size_t pos_ = 0;

  // `consumed` is the number of bytes the place counts as read.
  [[nodiscard]] AgentError error_at(std::string message, std::size_t consumed) const;
  Result<char32_t> hex4();
  // What the value at the cursor is, for an "invalid type" message; scalars are read.
  Result<std::string> describe_scalar();
};

}  // namespace corvast_edr::config
