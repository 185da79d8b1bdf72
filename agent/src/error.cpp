#include "corvast_edr/error.hpp"

#include <cstring>

namespace corvast_edr {

AgentError AgentError::message(std::string text) { return AgentError{{std::move(text)}}; }

AgentError AgentError::io(int errnum) {
  char buffer[256] = {};
  // The GNU strerror_r returns its text, which may or may not live in `buffer`.
  std::string text = ::strerror_r(errnum, buffer, sizeof buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text += " (os error " + std::to_string(errnum) + ")";
  return message(std::move(text));
}

AgentError AgentError::io(std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io(ec.value());
  }
  return message(ec.message());
}

AgentError AgentError::context(std::string context) && {
  chain.insert(chain.begin(), std::move(context));
  return std::move(*this);
}

const std::string& AgentError::text() const {
  static const std::string empty;
  return chain.empty() ? empty : chain.front();
}

}  // namespace corvast_edr
