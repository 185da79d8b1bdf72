/*
 * Builds AgentError values: a plain message, an OS error written as its text plus "(os error N)",
 * or an error with a context entry put in front of its chain, whose first entry is what text()
 * returns.
 */
#include "corvast_edr/error.hpp"

#include "platform/error_text.hpp"

namespace corvast_edr {

AgentError AgentError::message(std::string text) { return AgentError{{std::move(text)}}; }

AgentError AgentError::io(int errnum) {
  return message(platform::error_text(errnum) + " (os error " + std::to_string(errnum) + ")");
}

AgentError AgentError::io(std::error_code ec) {
  // System-category codes go through the errno form, so they share io(int)'s text.
  if (ec.category() == std::system_category()) return io(ec.value());
  // errno values: their own text, also where the system's codes are another set.
  if (ec.category() == std::generic_category()) {
    return message(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  return message(ec.message());
}

AgentError AgentError::context(std::string context) && {
  chain.insert(chain.begin(), std::move(context));
  return std::move(*this);
}

const std::string& AgentError::text() const {
  static const std::string empty;
  // An empty chain gives a static empty string, so the returned reference stays valid.
  return chain.empty() ? empty : chain.front();
}

}  // namespace corvast_edr
