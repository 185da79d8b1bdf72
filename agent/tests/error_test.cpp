/*
 * Checks AgentError: message makes a chain of one entry, io turns an errno value or error_code
 * into the system's text with "(os error N)" appended, codes of other categories keep their own
 * message, and each context call puts a new entry at the front of the chain, which text() then
 * returns.
 */
#include "corvast_edr/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvast_edr {
namespace {

TEST(AgentError, MessageHasNoCause) {
  const auto error = AgentError::message("no protected paths");
  EXPECT_EQ(error.text(), "no protected paths");
  EXPECT_EQ(error.chain, std::vector<std::string>{"no protected paths"});
}

TEST(AgentError, IoErrorIsSystemMessageAndCode) {
  struct Case {
    int errnum;
    const char* text;
  };
  for (const Case& c :
       {Case{ENOENT, "No such file or directory (os error 2)"},
        Case{EACCES, "Permission denied (os error 13)"}, Case{EEXIST, "File exists (os error 17)"},
        Case{ENOTDIR, "Not a directory (os error 20)"},
        Case{EISDIR, "Is a directory (os error 21)"}}) {
    EXPECT_EQ(AgentError::io(c.errnum).text(), c.text);
    // A raw errno, a system_category code and a generic errc code with the same number must all
    // give identical text.
    EXPECT_EQ(AgentError::io(std::error_code(c.errnum, std::system_category())).text(), c.text);
    EXPECT_EQ(AgentError::io(std::make_error_code(static_cast<std::errc>(c.errnum))).text(),
              c.text);
  }
}

TEST(AgentError, IoErrorOfAnotherCategoryKeepsItsOwnText) {
  const auto ec = std::make_error_code(std::io_errc::stream);
  EXPECT_EQ(AgentError::io(ec).text(), ec.message());
}

TEST(AgentError, ContextBecomesOutermostAndKeepsTheChain) {
  auto error = AgentError::io(ENOENT).context("failed to read /x/config.json").context("outer");
  EXPECT_EQ(error.text(), "outer");
  const std::vector<std::string> chain{"outer", "failed to read /x/config.json",
                                       "No such file or directory (os error 2)"};
  EXPECT_EQ(error.chain, chain);
}

}  // namespace
}  // namespace corvast_edr
