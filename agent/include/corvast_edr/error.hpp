#pragma once
// The error value of the agent core: an outermost message and the chain of causes below it.

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace corvast_edr {

struct AgentError {
  // Outermost message first, then each cause in turn.
  std::vector<std::string> chain;

  static AgentError message(std::string text);
  // System message + " (os error N)".
  static AgentError io(int errnum);
  static AgentError io(std::error_code ec);

  // Wraps this error: `context` becomes the outermost message.
  [[nodiscard]] AgentError context(std::string context) &&;

  // The outermost message only.
  [[nodiscard]] const std::string& text() const;
};

template <class T = void>
using Result = std::expected<T, AgentError>;

}  // namespace corvast_edr
