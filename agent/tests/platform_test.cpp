/*
 * Checks the platform layer against the system facts it stands in for: the home folder from HOME
 * or the password database, path joining in both separator styles, the hosts file location, lossy
 * path text, the sorted process table and the realtime clock in nanoseconds. HOME is changed only
 * through EnvOverride, which puts the old value back when each scope ends.
 */
#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "test_support.hpp"

namespace corvast_edr::platform {
namespace {

using corvast_edr::testing::EnvOverride;

// Expected value for the fallback cases: the password-database home of the real user id.
std::filesystem::path password_home() { return ::getpwuid(::getuid())->pw_dir; }

TEST(Platform, HomeFolderIsHomeWhenSetAndNotEmpty) {
  EnvOverride home("HOME", "/home/someone");
  EXPECT_EQ(home_dir(), std::filesystem::path("/home/someone"));
}

// An empty HOME and an unset HOME must both fall through to the password database; each inner
// scope restores HOME before the next one starts.
TEST(Platform, HomeFolderFallsBackToThePasswordDatabase) {
  {
    EnvOverride home("HOME", "");
    EXPECT_EQ(home_dir(), password_home());
  }
  {
    EnvOverride home("HOME", std::nullopt);
    EXPECT_EQ(home_dir(), password_home());
  }
}

struct JoinCase {
  std::string_view dir;
  std::string_view name;
  PathStyle style;
  std::string_view joined;
};

// Posix style counts only '/' as a trailing separator, so 'a\' still gets '/' added. Windows style
// accepts either separator at the end but inserts a backslash, giving 'C:/data\events.jsonl'. An
// empty folder yields the name alone in both styles.
TEST(Platform, JoinAddsOneSeparatorOnlyWhenNeeded) {
  const JoinCase cases[] = {
      {"/data", "events.jsonl", PathStyle::Posix, "/data/events.jsonl"},
      {"/data/", "events.jsonl", PathStyle::Posix, "/data/events.jsonl"},
      {"/", "x", PathStyle::Posix, "/x"},
      {"rel", "x", PathStyle::Posix, "rel/x"},
      {"a\\", "x", PathStyle::Posix, "a\\/x"},
      {"", "x", PathStyle::Posix, "x"},
      {"C:\\data", "events.jsonl", PathStyle::Windows, "C:\\data\\events.jsonl"},
      {"C:\\data\\", "events.jsonl", PathStyle::Windows, "C:\\data\\events.jsonl"},
      {"C:/data/", "events.jsonl", PathStyle::Windows, "C:/data/events.jsonl"},
      {"C:/data", "events.jsonl", PathStyle::Windows, "C:/data\\events.jsonl"},
      {"C:\\Users\\user", ".ssh", PathStyle::Windows, "C:\\Users\\user\\.ssh"},
      {"", "x", PathStyle::Windows, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_text(c.dir, c.name, c.style), c.joined) << c.dir << " + " << c.name;
  }
  // join uses the native style, which on this build is Posix, so it follows the Posix rows above.
  EXPECT_EQ(native_style(), PathStyle::Posix);
  EXPECT_EQ(join("/data/", "events.jsonl"), std::filesystem::path("/data/events.jsonl"));
}

TEST(Platform, HostsFile) {
  EXPECT_EQ(hosts_file(), "/etc/hosts");
  EXPECT_EQ(kWindowsHostsFile, "C:\\Windows\\System32\\drivers\\etc\\hosts");
  // 37 characters: 'C:' is 2, five backslashes 5, then Windows 7, System32 8, drivers 7, etc 3 and
  // hosts 5.
  EXPECT_EQ(kWindowsHostsFile.size(), 37u);
}

TEST(Platform, PathTextReplacesBadBytes) {
  EXPECT_EQ(path_text("/tmp/ok"), "/tmp/ok");
  // A byte that can never start UTF-8 is swapped for the three-byte replacement character, while
  // the bytes around it stay as they are.
  EXPECT_EQ(path_text("/tmp/\xFF/x"), "/tmp/\xEF\xBF\xBD/x");
}

TEST(Platform, ProcessTableHoldsThisProcessAndIsSorted) {
  const auto pids = process_ids();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), current_pid()));
  EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
}

TEST(Platform, ClockIsNanosecondsSinceTheEpoch) {
  // Against the same clock read directly: std::time() may still show the previous second.
  auto read = [] {
    timespec at{};
    ::clock_gettime(CLOCK_REALTIME, &at);
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
  };
  const std::int64_t before = read();
  const std::int64_t now = realtime_nanos();
  const std::int64_t after = read();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_GT(now, std::int64_t{1'700'000'000} * 1'000'000'000) << "after November 2023";
}

}  // namespace
}  // namespace corvast_edr::platform
