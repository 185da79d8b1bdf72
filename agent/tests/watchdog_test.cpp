/*
 * Exercises the watchdog's files in a temporary folder. write_pid_file puts this process's id in
 * agent.pid and clears the clean_shutdown marker, mark_clean_shutdown writes that marker, and
 * read_pid and parse_pid read the id back. ProcessSnapshot holds a list of process ids that
 * process_alive looks up, and the list changes only when refresh is called.
 */
#include "corvast_edr/watchdog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.hpp"

namespace corvast_edr::watchdog {
namespace {

using varnek_test::read_file;
using varnek_test::TempDir;
using varnek_test::write_file;

// The pid file must hold exactly these decimal digits, with no line end.
const std::string kOwnPid = std::to_string(::getpid());

TEST(PidFile, WriteCreatesTheFolderAndHoldsTheDigitsAlone) {
  TempDir tmp;
  // Two missing levels under the temporary folder, so the write must create every parent.
  const auto dir = tmp / "a" / "b" / ".corvast-edr";
  ASSERT_TRUE(write_pid_file(dir));
  EXPECT_EQ(read_file(dir / "agent.pid"), kOwnPid);
}

TEST(PidFile, SecondWriteReplacesTheFileAndRemovesTheMarker) {
  TempDir tmp;
  // Old, longer content must not survive: the whole file is replaced, not overwritten in place.
  write_file(tmp / "agent.pid", "99999999999 old and longer");
  ASSERT_TRUE(write_pid_file(tmp.path()));
  mark_clean_shutdown(tmp.path());
  EXPECT_EQ(read_file(tmp / "clean_shutdown"), "1");
  ASSERT_TRUE(write_pid_file(tmp.path()));
  EXPECT_EQ(read_file(tmp / "agent.pid"), kOwnPid);
  EXPECT_FALSE(std::filesystem::exists(tmp / "clean_shutdown"));
  EXPECT_EQ(read_pid(tmp.path()), static_cast<std::uint32_t>(::getpid()));
}

TEST(PidFile, FileWhereTheFolderShouldBeGivesTheBareSystemError) {
  TempDir tmp;
  write_file(tmp / "data", "x");
  const auto written = write_pid_file(tmp / "data");
  ASSERT_FALSE(written);
  // The error chain holds only the system message with its errno in parentheses, with no added
  // context. The file in the way is left as it was.
  EXPECT_EQ(written.error().chain, std::vector<std::string>{"File exists (os error 17)"});
  EXPECT_EQ(read_file(tmp / "data"), "x");
}

TEST(PidFile, UnwritablePidFileLeavesTheMarker) {
  TempDir tmp;
  mark_clean_shutdown(tmp.path());
  std::filesystem::create_directory(tmp / "agent.pid");
  const auto written = write_pid_file(tmp.path());
  ASSERT_FALSE(written);
  // When agent.pid cannot be written, the marker from the last shutdown stays in place.
  EXPECT_EQ(written.error().chain, std::vector<std::string>{"Is a directory (os error 21)"});
  EXPECT_EQ(read_file(tmp / "clean_shutdown"), "1");
}

TEST(CleanShutdown, MissingFolderIsNotCreated) {
  TempDir tmp;
  // Writing the marker into a missing folder does nothing; the folder is not created.
  mark_clean_shutdown(tmp / "gone");
  EXPECT_FALSE(std::filesystem::exists(tmp / "gone"));
}

TEST(CleanShutdown, ReplacesTheWholeFile) {
  TempDir tmp;
  write_file(tmp / "clean_shutdown", "something longer");
  mark_clean_shutdown(tmp.path());
  EXPECT_EQ(read_file(tmp / "clean_shutdown"), "1");
}

TEST(ReadPid, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  // Unicode white space around the number is trimmed, and a leading '+' and leading zeros are
  // accepted. Any '-' (even '-0'), inner space, values above 4294967295, hex, non-ASCII digits and
  // bytes that are not UTF-8 all give no pid.
  const Case cases[] = {
      {"1234", 1234},
      {" 1234\r\n", 1234},
      {"+1234", 1234},
      {"0042", 42},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"\t\n\v\f\r 7 \t", 7},
      {"\xC2\xA0"
       "12"
       "\xE3\x80\x80",
       12},  // no-break space, ideographic space
      {"\xE2\x80\xA8"
       "5"
       "\xC2\x85",
       5},  // line separator, next line
      {"\xE1\x9A\x80"
       "9"
       "\xE2\x81\x9F",
       9},  // ogham space mark, medium mathematical space
      {"", std::nullopt},
      {" \r\n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {"+ 1", std::nullopt},
      {"12 34", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"\xE2\x80\x8B"
       "1",
       std::nullopt},                      // zero-width space is not white space
      {"\xD9\xA1\xD9\xA2", std::nullopt},  // Arabic-Indic digits
      {"\xFF"
       "1",
       std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pid(c.text), c.pid) << ::testing::PrintToString(c.text);
    TempDir tmp;
    write_file(tmp / "agent.pid", c.text);
    // read_pid must agree with parse_pid on the same text stored in agent.pid.
    EXPECT_EQ(read_pid(tmp.path()), c.pid) << ::testing::PrintToString(c.text);
  }
}

TEST(ReadPid, MissingFileIsAbsent) {
  TempDir tmp;
  EXPECT_EQ(read_pid(tmp.path()), std::nullopt);
  // A missing file and a missing folder both read as no pid rather than as an error.
  EXPECT_EQ(read_pid(tmp / "gone"), std::nullopt);
}

TEST(ProcessAlive, LooksTheIdUpInTheSnapshot) {
  const auto snapshot = ProcessSnapshot::take();
  EXPECT_TRUE(process_alive(snapshot, static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_alive(snapshot, static_cast<std::uint32_t>(::getppid())));

  // A snapshot built from a fixed id list answers from that list alone; the empty one holds no
  // ids.
  const ProcessSnapshot fixed{{1, 5, 9}};
  EXPECT_TRUE(process_alive(fixed, 5));
  EXPECT_FALSE(process_alive(fixed, 4));
  EXPECT_FALSE(process_alive(ProcessSnapshot{}, 1));
}

TEST(ProcessAlive, AnswerIsAsOldAsTheLastRefresh) {
  ProcessSnapshot snapshot = ProcessSnapshot::take();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child waits in pause until SIGKILL ends it.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto id = static_cast<std::uint32_t>(child);
  const bool before = process_alive(snapshot, id);
  snapshot.refresh();
  EXPECT_TRUE(process_alive(snapshot, id));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // waitpid has reaped the child, yet the snapshot taken before that still lists it.
  EXPECT_TRUE(process_alive(snapshot, id));  // not refreshed since
  (void)before;
}

}  // namespace
}  // namespace corvast_edr::watchdog
