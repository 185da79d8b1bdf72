// The commands on a data folder that is not to be used: nothing is read from it and nothing is
// written into it, whoever made it and whatever it holds.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "commands.hpp"
#include "commands_test_support.hpp"
#include "corvast_edr/config.hpp"

namespace {

using namespace corvast_edr_gui::commands;
using corvast_edr_gui::testing::read_file;
using corvast_edr_gui::testing::state_for;
using corvast_edr_gui::testing::TempDir;
using corvast_edr_gui::testing::write_config;
using corvast_edr_gui::testing::write_log;
namespace config = corvast_edr::config;

// Every entry below `dir`: a file's bytes, a link's target.
std::map<std::string, std::string> contents(const std::filesystem::path& dir) {
  // Lists only the top level and never follows a link: the pid link points at a file outside the
  // folder, and its target must stay a name here.
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    entries[name] = entry.is_symlink() ? "-> " + std::filesystem::read_symlink(entry).string()
                                       : read_file(entry.path());
  }
  return entries;
}

// The answer's error text; "ok" for a success.
std::string text_of(const Answer<>& answer) { return answer ? "ok" : answer.error(); }

// `reason` is the text expected after "is not used: " in every writer's refusal; `needs_root`
// marks a case that gives the folder to another user.
struct Unsafe {
  const char* name;
  // Turns `theirs`, a folder holding someone's files, into a data folder not to be used; gives
  // the data folder's path.
  std::function<std::filesystem::path(const std::filesystem::path& theirs)> make;
  std::string reason;
  bool needs_root = false;
};
// Lets test listings show the case's name rather than its fields.
void PrintTo(const Unsafe& c, std::ostream* os) { *os << c.name; }

// The EXPECT makes a failed chmod fail the test instead of leaving the folder safe and the case
// meaningless.
std::filesystem::path with_mode(const std::filesystem::path& theirs, mode_t mode) {
  EXPECT_EQ(::chmod(theirs.c_str(), mode), 0);
  return theirs;
}

class UnsafeDataFolder : public testing::TestWithParam<Unsafe> {};

TEST_P(UnsafeDataFolder, ReadersAnswerAsForAnEmptyFolderAndWritersFailNamingIt) {
  const Unsafe& c = GetParam();
  // Only root may hand a folder to user 65534, so the case skips rather than failing elsewhere.
  if (c.needs_root && ::geteuid() != 0)
    GTEST_SKIP() << "run as root: the case gives the folder to user 65534";
  TempDir root;
  const auto victim = root / "thesis.txt";
  corvast_edr_gui::testing::write_file(victim, "chapter one");
  const auto theirs = root / "theirs";
  std::filesystem::create_directory(theirs);
  write_config(theirs, {"/what/they/chose"}, true);
  write_log(theirs, "{\"a\":1}\n{\"b\":2}\n");
  // A pid file written through this link would overwrite the file outside the folder, which is
  // checked last.
  std::filesystem::create_symlink(victim, config::pid_path(theirs));
  const auto data = c.make(theirs);
  // Taken after `make`, so the mode change or link is part of what must stay the same.
  const auto before = contents(theirs);

  AppState state = state_for(data);
  const std::string refused = "data folder " + data.string() + " is not used: " + c.reason;

  // Readers succeed and show defaults: not the config's own path or its process_telemetry true,
  // and zero events though the log holds two lines.
  const auto status = get_status(state);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->protected_paths, config::Config::default_().protected_paths);
  EXPECT_FALSE(status->process_telemetry);
  EXPECT_EQ(status->event_count, 0u);
  EXPECT_EQ(status->data_dir, data.string());
  EXPECT_TRUE(get_recent_events(state, 200).empty());

  EXPECT_EQ(text_of(add_protected_path(state, "/mine")), refused);
  EXPECT_EQ(text_of(remove_protected_path(state, "/what/they/chose")), refused);
  // An emitter that does nothing; the refusal must come before anything is sent.
  const varnek_shell::AppHandle app{[](std::string, std::string) {}};
  EXPECT_EQ(text_of(start_monitoring(app, state)), refused);
  EXPECT_FALSE(get_status(state)->running);
  // Even a stop must not write its shutdown marker into the folder; the contents comparison below
  // would show one.
  stop_monitoring(state);

  EXPECT_EQ(contents(theirs), before);
  EXPECT_EQ(read_file(victim), "chapter one");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeDataFolder,
    testing::Values(Unsafe{"a_link",
                           [](const auto& theirs) {
                             // The data folder is a link named .corvast-edr beside the real
                             // folder, pointing at it.
                             const auto link = theirs.parent_path() / ".corvast-edr";
                             std::filesystem::create_directory_symlink(theirs, link);
                             return link;
                           },
                           "it is a symbolic link"},
                    Unsafe{"writable_by_group",
                           [](const auto& theirs) { return with_mode(theirs, 0770); },
                           "group or others may write into it (mode 0770)"},
                    Unsafe{"writable_by_others_like_tmp",
                           [](const auto& theirs) { return with_mode(theirs, 01777); },
                           "group or others may write into it (mode 1777)"},
                    Unsafe{"owned_by_another_user",
                           [](const auto& theirs) {
                             // Mode 0700 leaves ownership as the only reason for refusal.
                             EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
                             return with_mode(theirs, 0700);
                           },
                           "it belongs to user 65534, not to user " + std::to_string(::geteuid()),
                           true}),
    [](const testing::TestParamInfo<Unsafe>& param) { return std::string(param.param.name); });

TEST(DataFolder, TheFirstCommandMakesAMissingOneForTheUserAlone) {
  TempDir root;
  const auto data = root / "home" / ".corvast-edr";
  // The folder and its missing parent "home" are both absent before this first command.
  const auto status = get_status(state_for(data));
  ASSERT_TRUE(status) << status.error();
  struct stat st {};
  // lstat, so a link at that place would not pass for the folder.
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  // Masking with 07777 keeps the permission, set-id and sticky bits; exactly 0700 means nobody but
  // the owner has any access.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(config::config_path(data)), config::to_file_text(config::Config::default_()));
}

}  // namespace
