// config.json on real folders: the exact bytes written, loading, defaults, and the replacement
// of the file, which must never leave a half-written file behind.
#include "corvast_edr/config.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_cases.hpp"
#include "config_defaults.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace corvast_edr::config {
namespace {

using corvast_edr::testing::EnvOverride;
using corvast_edr::testing::in_child;
using varnek_test::read_file;
using varnek_test::TempDir;
using varnek_test::write_file;

// The exact bytes for the Windows defaults: two-space indent for keys, four for entries,
// backslashes doubled, and no line feed after the closing brace.
const char* const kWindowsDefaultFile =
    "{\n"
    "  \"protected_paths\": [\n"
    "    \"C:\\\\Windows\\\\System32\\\\drivers\\\\etc\\\\hosts\",\n"
    "    \"C:\\\\Users\\\\user\\\\.ssh\"\n"
    "  ],\n"
    "  \"process_telemetry\": false\n"
    "}";

// With a home folder, the second entry is that folder joined with .ssh using a backslash for the
// Windows style.
TEST(ConfigFile, WindowsDefaultsAreWrittenAsSevenLines) {
  const Config config = make_default(platform::kWindowsHostsFile, std::string("C:\\Users\\user"),
                                     platform::PathStyle::Windows);
  EXPECT_EQ(config.protected_paths,
            (std::vector<std::string>{"C:\\Windows\\System32\\drivers\\etc\\hosts",
                                      "C:\\Users\\user\\.ssh"}));
  EXPECT_EQ(to_file_text(config), kWindowsDefaultFile);
}

// An empty list is written as [] on its key's line, so the file has four lines instead of one line
// per entry.
TEST(ConfigFile, EmptyListWithTelemetryIsWrittenAsFourLines) {
  EXPECT_EQ(to_file_text(Config{{}, true}),
            "{\n  \"protected_paths\": [],\n  \"process_telemetry\": true\n}");
}

// Without a home folder only the hosts file is protected.
TEST(ConfigFile, DefaultsWithoutHomeFolderHaveOneEntryLine) {
  const Config config =
      make_default(platform::kWindowsHostsFile, std::nullopt, platform::PathStyle::Windows);
  EXPECT_EQ(to_file_text(config),
            "{\n  \"protected_paths\": [\n    "
            "\"C:\\\\Windows\\\\System32\\\\drivers\\\\etc\\\\hosts\"\n  ],\n"
            "  \"process_telemetry\": false\n}");
}

TEST(ConfigFile, StringsAreEscapedExactly) {
  struct Case {
    std::string entry;
    std::string written;
  };
  // The control-byte entry is given its length of 4 because it starts with a zero byte, which
  // would end a plain literal.
  const Case cases[] = {
      {"C:\\a\\b", "\"C:\\\\a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"/a/b\x7f", "\"/a/b\x7f\""},
      {"C:\\\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6",
       "\"C:\\\\\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_file_text(Config{{c.entry}, false}),
              "{\n  \"protected_paths\": [\n    " + c.written +
                  "\n  ],\n  \"process_telemetry\": false\n}");
  }
}

// Each EnvOverride sets HOME only for its own block.
TEST(ConfigFile, LinuxDefaultsUseTheHomeFolder) {
  {
    EnvOverride home("HOME", "/home/user");
    EXPECT_EQ(Config::default_(), (Config{{"/etc/hosts", "/home/user/.ssh"}, false}));
    EXPECT_EQ(data_dir(), std::filesystem::path("/home/user/.corvast-edr"));
  }
  {
    // A trailing slash on HOME adds no second slash.
    EnvOverride home("HOME", "/home/user/");
    EXPECT_EQ(Config::default_().protected_paths.at(1), "/home/user/.ssh");
  }
  {
    // A byte in HOME that is not UTF-8 comes out as the replacement character in the entry.
    EnvOverride home("HOME", "/home/\xFFuser");
    EXPECT_EQ(Config::default_().protected_paths.at(1), "/home/\xEF\xBF\xBDuser/.ssh");
  }
}

TEST(ConfigPaths, AreJoinsBelowTheDataFolder) {
  // A trailing separator on the folder is ignored; the Windows joins below show the same for
  // backslashes.
  for (const std::filesystem::path dir : {"/data", "/data/"}) {
    EXPECT_EQ(config_path(dir), std::filesystem::path("/data/config.json"));
    EXPECT_EQ(log_path(dir), std::filesystem::path("/data/events.jsonl"));
    EXPECT_EQ(pid_path(dir), std::filesystem::path("/data/agent.pid"));
    EXPECT_EQ(shutdown_marker_path(dir), std::filesystem::path("/data/clean_shutdown"));
  }
  EXPECT_EQ(platform::join_text("C:\\data", "events.jsonl", platform::PathStyle::Windows),
            "C:\\data\\events.jsonl");
  EXPECT_EQ(platform::join_text("C:\\data\\", "events.jsonl", platform::PathStyle::Windows),
            "C:\\data\\events.jsonl");
}

// Loading from a folder that does not exist creates it, parents included, writes the defaults
// there and returns them.
TEST(ConfigLoad, CreatesFolderAndDefaultFileThenReadsItBack) {
  TempDir tmp;
  EnvOverride home("HOME", tmp.path().string());
  const auto dir = tmp.path() / "nested" / ".corvast-edr";
  const auto first = Config::load(dir);
  ASSERT_TRUE(first) << first.error().text();
  const std::string ssh = (tmp.path() / ".ssh").string();
  EXPECT_EQ(*first, (Config{{"/etc/hosts", ssh}, false}));
  const std::string expected = "{\n  \"protected_paths\": [\n    \"/etc/hosts\",\n    \"" + ssh +
                               "\"\n  ],\n  \"process_telemetry\": false\n}";
  EXPECT_EQ(read_file(dir / "config.json"), expected);

  // The second load must leave the file alone: the same inode shows it was not replaced, and the
  // same modification nanoseconds show it was not rewritten.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &before), 0);
  const auto second = Config::load(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(dir / "config.json"), expected);
}

TEST(ConfigLoad, SavedEmptyListLoadsEmpty) {
  TempDir tmp;
  // Config{} is an empty list with telemetry off, unlike Config::default_().
  ASSERT_TRUE(Config{}.save(tmp.path()));
  EXPECT_EQ(read_file(tmp / "config.json"),
            "{\n  \"protected_paths\": [],\n  \"process_telemetry\": false\n}");
  EXPECT_EQ(Config::load(tmp.path()).value(), Config{});
}

// Loads `text`, saves the result and gives the loaded record and the saved bytes.
std::pair<Config, std::string> load_and_save(const std::string& text) {
  TempDir tmp;
  write_file(tmp / "config.json", text);
  const auto loaded = Config::load(tmp.path());
  EXPECT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->save(tmp.path()));
  return {*loaded, read_file(tmp / "config.json")};
}

// Saving writes what was loaded, not what was read: a missing process_telemetry is written as
// false, unknown keys are dropped and the array form becomes the object form.
TEST(ConfigLoad, NextSaveWritesTheObjectFormWithBothKeysOnly) {
  const std::string one_path =
      "{\n  \"protected_paths\": [\n    \"C:\\\\p\"\n  ],\n  \"process_telemetry\": false\n}";
  struct Case {
    std::string name;
    std::string text;
  };
  for (const Case& c :
       {Case{"telemetry_absent", R"({"protected_paths": ["C:\\p"]})"},
        Case{"unknown_key", R"({"protected_paths": ["C:\\p"], "extra": {"a": [1]}})"},
        Case{"array_form", R"([["C:\\p"]])"}}) {
    const auto [config, saved] = load_and_save(c.text);
    EXPECT_EQ(config, (Config{{"C:\\p"}, false})) << c.name;
    EXPECT_EQ(saved, one_path) << c.name;
  }
}

// A file that does not parse is never replaced with defaults: the error gives "failed to parse"
// with the path, then the parser's own cause with its place.
TEST(ConfigLoad, EveryMalformedFileFailsToParseAndStaysUntouched) {
  for (const auto& c : testing::reject_cases()) {
    TempDir tmp;
    const auto path = tmp / "config.json";
    write_file(path, c.text);
    const auto loaded = Config::load(tmp.path());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().text(), "failed to parse " + path.string()) << c.name;
    ASSERT_EQ(loaded.error().chain.size(), 2u) << c.name;
    // rfind from position 0 only matches at the start, so this is a prefix check; the place
    // follows the cause.
    EXPECT_EQ(loaded.error().chain[1].rfind(c.cause, 0), 0u)
        << c.name << ": " << loaded.error().chain[1];
    EXPECT_EQ(read_file(path), c.text) << c.name;
  }
}

// Load checks UTF-8 over the whole file as part of reading, so the failure is a read error with
// its own message instead of the parser's cause and place.
TEST(ConfigLoad, BytesThatAreNotUtf8FailToRead) {
  TempDir tmp;
  const auto path = tmp / "config.json";
  const std::string text = "{\"protected_paths\": [\"\xFF\xFE\"]}";
  write_file(path, text);
  const auto loaded = Config::load(tmp.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain, (std::vector<std::string>{"failed to read " + path.string(),
                                                            "stream did not contain valid UTF-8"}));
  EXPECT_EQ(read_file(path), text);
}

// A system error is shown as the system's message followed by "(os error N)".
TEST(ConfigLoad, FolderNamedConfigJsonFailsToRead) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "config.json");
  const auto loaded = Config::load(tmp.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain,
            (std::vector<std::string>{"failed to read " + (tmp / "config.json").string(),
                                      "Is a directory (os error 21)"}));
}

// The invalid byte in the folder name is shown as the replacement character in the message.
TEST(ConfigLoad, PathIsDisplayedWithReplacementCharacters) {
  TempDir tmp;
  const auto dir = tmp / "bad\xFFname";
  std::filesystem::create_directory(dir);
  write_file(dir / "config.json", "[]");
  const auto loaded = Config::load(dir);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "failed to parse " + tmp.path().string() + "/bad\xEF\xBF\xBDname/config.json");
}

// With a plain file where the folder goes, both save and load fail while making the folder; the
// only message is the system error, with no "failed to" line in front, and the file is not
// touched.
TEST(ConfigSave, FileWhereTheFolderShouldBeGivesTheBareSystemError) {
  TempDir tmp;
  const auto dir = tmp / ".corvast-edr";
  write_file(dir, "not a folder");
  const auto saved = Config{}.save(dir);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain, std::vector<std::string>{"File exists (os error 17)"});
  const auto loaded = Config::load(dir);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain, std::vector<std::string>{"File exists (os error 17)"});
  EXPECT_EQ(read_file(dir), "not a folder");
}

TEST(ConfigSave, WritesBackslashesDoubledAndNonAsciiAsIs) {
  TempDir tmp;
  ASSERT_TRUE((Config{{"C:\\Users\\\xE5\xA4\xAA\xE9\x83\x8E"}, true}.save(tmp.path())));
  EXPECT_EQ(read_file(tmp / "config.json"),
            "{\n  \"protected_paths\": [\n    \"C:\\\\Users\\\\\xE5\xA4\xAA\xE9\x83\x8E\"\n  ],\n"
            "  \"process_telemetry\": true\n}");
}

// Sorted names in dir, so the list can be compared whole and any temporary file left behind shows
// up.
std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Lowers the largest file this process may write, so that a write stops half-way with EFBIG.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so that passing the limit makes the write fail with an error instead of
  // ending the process; the old action and limit are kept for the destructor.
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Not copyable, so the old limit and signal action are put back exactly once.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Restores the limit first and the signal action last, the reverse of the constructor.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

// Each of the 200 entries is written as 38 to 40 bytes (a 30-byte prefix, up to three digits,
// quotes, indent, comma and line feed), near 8000 bytes in all, past the 4096-byte limit, while
// the previous file is far smaller.
TEST(ConfigSave, FailureHalfWayLeavesThePreviousFileWhole) {
  TempDir tmp;
  const Config previous{{"/etc/hosts", "/home/u/.ssh"}, false};
  ASSERT_TRUE(previous.save(tmp.path()));
  const std::string previous_bytes = read_file(tmp / "config.json");

  Config large;
  for (int i = 0; i < 200; ++i)
    large.protected_paths.push_back("/a/long/protected/path/number/" + std::to_string(i));
  // Default-constructed as success; the save below sets it.
  Result<void> saved;
  {
    // The limit is lifted at the end of this block, before the checks, which read and save again.
    FileSizeLimit limit(4096);
    saved = large.save(tmp.path());
  }
  // After the failed write the old bytes are intact and no temporary file is left beside
  // config.json.
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain,
            (std::vector<std::string>{"failed to write " + (tmp / "config.json").string(),
                                      "File too large (os error 27)"}));
  EXPECT_EQ(read_file(tmp / "config.json"), previous_bytes);
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(Config::load(tmp.path()).value(), previous);

  // Without the limit the same record saves, so the failure above came only from the size.
  ASSERT_TRUE(large.save(tmp.path()));
  EXPECT_EQ(Config::load(tmp.path()).value(), large);
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"config.json"});
}

// A folder in config.json's place is neither removed nor written into.
TEST(ConfigSave, FolderNamedConfigJsonFailsToWriteAndStays) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "config.json");
  write_file(tmp / "config.json" / "inside", "x");
  const auto saved = Config{}.save(tmp.path());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "failed to write " + (tmp / "config.json").string());
  EXPECT_EQ(read_file(tmp / "config.json" / "inside"), "x");
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"config.json"});
}

// Replacing the file keeps its permission bits, here read and write for the owner only, rather
// than those a new file would get.
TEST(ConfigSave, KeepsThePermissionsOfThePreviousFile) {
  TempDir tmp;
  ASSERT_TRUE(Config{}.save(tmp.path()));
  std::filesystem::permissions(tmp / "config.json", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
  ASSERT_TRUE((Config{{"x"}, true}.save(tmp.path())));
  EXPECT_EQ(std::filesystem::status(tmp / "config.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The save writes the link's target: the link stays a link, the target gets the new text and
// neither folder keeps a temporary file.
TEST(ConfigSave, WritesThroughASymbolicLink) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "data");
  std::filesystem::create_directory(tmp / "dotfiles");
  write_file(tmp / "dotfiles" / "edr.json", R"({"protected_paths": []})");
  std::filesystem::create_symlink("../dotfiles/edr.json", tmp / "data" / "config.json");
  ASSERT_TRUE((Config{{"/x"}, true}.save(tmp / "data")));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "data" / "config.json"));
  EXPECT_EQ(read_file(tmp / "dotfiles" / "edr.json"), to_file_text(Config{{"/x"}, true}));
  EXPECT_EQ(folder_entries(tmp / "data"), std::vector<std::string>{"config.json"});
  EXPECT_EQ(folder_entries(tmp / "dotfiles"), std::vector<std::string>{"edr.json"});
  EXPECT_EQ(Config::load(tmp / "data").value(), (Config{{"/x"}, true}));
}

// The error's chain joined with " / ", with the folder `tmp` written as "<tmp>"; or "ok".
std::string outcome(const Result<void>& result, const std::filesystem::path& tmp) {
  if (result) return "ok";
  std::string text;
  for (const auto& message : result.error().chain) text += (text.empty() ? "" : " / ") + message;
  // Replaces every occurrence of the folder's path, so a message naming several paths is shortened
  // throughout.
  for (std::size_t at; (at = text.find(tmp.string())) != std::string::npos;)
    text.replace(at, tmp.string().size(), "<tmp>");
  return text;
}
std::string outcome(const Result<Config>& result, const std::filesystem::path& tmp) {
  // Wraps the same error as a Result<void> so both kinds share one formatter.
  return result ? "ok" : outcome(Result<void>(std::unexpected(result.error())), tmp);
}

// A link to itself cannot be resolved; load reports a read error and writes no defaults over the
// link.
TEST(ConfigLoad, ASelfLoopingLinkIsAReadErrorAndIsLeftAsItIs) {
  TempDir tmp;
  std::filesystem::create_symlink("config.json", tmp / "config.json");
  EXPECT_EQ(outcome(Config::load(tmp.path()), tmp.path()),
            "failed to read <tmp>/config.json / Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "config.json"), "config.json");
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"config.json"});
}

// A file whose metadata cannot be read must not count as missing: load fails with Permission
// denied and the file keeps its own contents.
TEST(ConfigLoad, AFileThatCannotBeLookedAtIsAReadErrorNotAReasonForDefaults) {
  // Run in a child without privileges, since a privileged process would not be stopped by the
  // folder's permissions.
  const auto report = in_child(
      [] {
        TempDir tmp;
        const auto dir = tmp / "data";
        std::filesystem::create_directory(dir);
        write_file(dir / "config.json", R"({"protected_paths": ["/mine"]})");
        // Readable but not searchable: asking for the file's metadata fails with EACCES.
        std::filesystem::permissions(
            dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Permissions are restored before the file is read back and before TempDir removes the
        // folder.
        const std::string loaded = outcome(Config::load(dir), tmp.path());
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        return loaded + " | " + read_file(dir / "config.json");
      },
      /*unprivileged=*/true);
  ASSERT_TRUE(report) << "the child failed";
  EXPECT_EQ(*report,
            "failed to read <tmp>/data/config.json / Permission denied (os error 13) | "
            R"({"protected_paths": ["/mine"]})");
}

// A read-only file in a writable folder: save refuses it with Permission denied even though the
// folder would allow a replacement, keeps "frozen" and leaves no temporary file.
TEST(ConfigSave, AWriteProtectedFileIsRefusedAndKept) {
  const auto report = in_child(
      [] {
        TempDir tmp;
        write_file(tmp / "config.json", "frozen");
        std::filesystem::permissions(tmp / "config.json", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::group_read |
                                                              std::filesystem::perms::others_read);
        const std::string saved = outcome(Config{{"/new"}, true}.save(tmp.path()), tmp.path());
        std::string entries;
        for (const auto& name : folder_entries(tmp.path())) entries += name + " ";
        return saved + " | " + read_file(tmp / "config.json") + " | " + entries;
      },
      /*unprivileged=*/true);
  ASSERT_TRUE(report) << "the child failed";
  EXPECT_EQ(*report,
            "failed to write <tmp>/config.json / Permission denied (os error 13) | frozen | "
            "config.json ");
}

// With the folder readable and searchable only, no temporary file can be made, so the save writes
// the writable file itself; the old file is over 500 bytes, far longer than the new text, so the
// exact match shows it was cut to the new length.
TEST(ConfigSave, AFolderThatTakesNoNewFileStillLetsAWritableFileBeWrittenInPlace) {
  const auto report = in_child(
      [] {
        TempDir tmp;
        const auto dir = tmp / "data";
        std::filesystem::create_directory(dir);
        write_file(dir / "config.json", std::string(500, ' ') + R"({"protected_paths": []})");
        std::filesystem::permissions(
            dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        const std::string saved = outcome(Config{{"/new"}, true}.save(dir), tmp.path());
        std::string entries;
        for (const auto& name : folder_entries(dir)) entries += name + " ";
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        return saved + " | " + read_file(dir / "config.json") + " | " + entries;
      },
      /*unprivileged=*/true);
  ASSERT_TRUE(report) << "the child failed";
  EXPECT_EQ(*report, "ok | " + to_file_text(Config{{"/new"}, true}) + " | config.json ");
}

// Only root can change a file's owner, so the check is skipped for anyone else.
TEST(ConfigSave, KeepsTheOwnerOfThePreviousFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user; run as root: sudo ctest "
                    "--preset default -R ConfigSave.KeepsTheOwnerOfThePreviousFile";
  }
  TempDir tmp;
  ASSERT_TRUE(Config{}.save(tmp.path()));
  // Gives the file to another user and group id before the save.
  ASSERT_EQ(::chown((tmp / "config.json").c_str(), 65534, 65534), 0);
  // Set-id bits too, which a change of owner clears. (Only root keeps them at all: for anyone
  // else the system clears them on the first write, as it would writing the file in place.)
  ASSERT_EQ(::chmod((tmp / "config.json").c_str(), 04750), 0);
  // The save must keep owner, group and every mode bit, the set-user-id bit included.
  ASSERT_TRUE((Config{{"/x"}, true}.save(tmp.path())));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 04750u) << "the set-user-id bit stays with the new owner";
  EXPECT_EQ(Config::load(tmp.path()).value(), (Config{{"/x"}, true}));
}

// 1024 fresh leftovers carry this process's own id, so the save must still find a free name; old
// files of the save's own name pattern are removed, while any other name stays.
TEST(ConfigSave, LeftoversOfKilledSavesNeitherBlockTheNextNorStayForGood) {
  TempDir tmp;
  ASSERT_TRUE(Config{}.save(tmp.path()));
  // A save of an earlier process with this one's id, killed half-way, many times over.
  const std::string pid = std::to_string(::getpid());
  for (int n = 0; n < 1024; ++n)
    write_file(tmp / (".config.json." + pid + "." + std::to_string(n) + ".tmp"), "half");
  // Two minutes back; of these names only .config.json.77.3.tmp is removed below, the others
  // differ from it in the id part, the ending or the prefix.
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const char* name : {".config.json.77.3.tmp", ".config.json.bak", ".config.json.x.tmp",
                           "notes.tmp", ".config.json.78.4.tmp.keep"}) {
    write_file(tmp / name, "someone's");
    std::filesystem::last_write_time(tmp / name, long_ago);
  }
  const auto saved = Config{{"/x"}, true}.save(tmp.path());
  ASSERT_TRUE(saved) << saved.error().text() << ": " << saved.error().chain.back();
  EXPECT_EQ(Config::load(tmp.path()).value(), (Config{{"/x"}, true}));
  // Only old files of the save's own pattern go; a fresh one may belong to a save under way.
  EXPECT_FALSE(std::filesystem::exists(tmp / ".config.json.77.3.tmp"));
  for (const char* name :
       {".config.json.bak", ".config.json.x.tmp", "notes.tmp", ".config.json.78.4.tmp.keep"})
    EXPECT_EQ(read_file(tmp / name), "someone's") << name;
  // The first of the 1024 fresh leftovers survives the save.
  EXPECT_TRUE(std::filesystem::exists(tmp / (".config.json." + pid + ".0.tmp")));
}

// The save is made to use a name already taken, once by a plain file and once by a link to a file
// outside the folder; it must still succeed, leave config.json a regular file, and leave the taken
// name and the file outside unchanged.
TEST(ConfigSave, ATemporaryNameAlreadyTakenIsNeitherFollowedNorTruncated) {
  for (const bool link : {false, true}) {
    TempDir tmp;
    const auto dir = tmp / "data";
    std::filesystem::create_directory(dir);
    ASSERT_TRUE(Config{}.save(dir));
    const std::string taken = ".config.json." + std::to_string(::getpid()) + ".7.tmp";
    write_file(tmp / "elsewhere", "someone's");
    if (link) {
      std::filesystem::create_symlink(tmp / "elsewhere", dir / taken);
    } else {
      write_file(dir / taken, "someone's");
    }
    // Forces the temporary name the next save tries first.
    platform::set_next_temporary_name(taken);
    ASSERT_TRUE((Config{{"/x"}, true}.save(dir))) << "link " << link;
    EXPECT_EQ(Config::load(dir).value(), (Config{{"/x"}, true})) << "link " << link;
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "config.json")) << "link " << link;
    EXPECT_EQ(std::filesystem::is_symlink(dir / taken), link);
    EXPECT_EQ(read_file(dir / taken), "someone's") << "link " << link;
    EXPECT_EQ(read_file(tmp / "elsewhere"), "someone's") << "link " << link;
  }
}

// Only a regular file is read or replaced: a named pipe, also behind a link, is refused by both
// load and save with the same cause and stays a pipe, and a link to a device is refused on load.
TEST(ConfigFile, OnlyARegularFileIsReadOrReplaced) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& dir)> make;
    std::string expected;
  };
  // ASSERT works inside this lambda because it returns void; on failure only the lambda returns.
  const auto fifo = [](const std::filesystem::path& at) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  };
  // Each expected text is the load outcome, the save outcome and what config.json is afterwards,
  // joined by " | ".
  const std::string pipe_cause = "not a regular file (a named pipe)";
  const std::vector<Case> cases = {
      {"fifo", [&](const auto& dir) { fifo(dir / "config.json"); },
       "failed to read <tmp>/config.json / " + pipe_cause +
           " | failed to write <tmp>/config.json / " + pipe_cause + " | fifo"},
      {"link_to_fifo",
       [&](const auto& dir) {
         fifo(dir / "pipe");
         std::filesystem::create_symlink("pipe", dir / "config.json");
       },
       "failed to read <tmp>/config.json / " + pipe_cause +
           " | failed to write <tmp>/config.json / " + pipe_cause + " | fifo"},
      {"link_to_a_device",
       [](const auto& dir) { std::filesystem::create_symlink("/dev/null", dir / "config.json"); },
       "failed to read <tmp>/config.json / not a regular file (a device) | - | -"},
  };
  // Each case runs in a fresh child and folder; the second argument false keeps the child's
  // privileges as they are.
  for (const Case& c : cases) {
    // A read that blocks would never answer: the child is given a deadline.
    const auto report = in_child(
        [&] {
          TempDir tmp;
          c.make(tmp.path());
          std::string text = outcome(Config::load(tmp.path()), tmp.path());
          // Replacing a device is never tried here, not even before it was refused.
          if (c.name == "link_to_a_device") return text + " | - | -";
          text += " | " + outcome(Config{{"/x"}, true}.save(tmp.path()), tmp.path());
          const auto kept = std::filesystem::status(tmp / "config.json").type();
          return text + " | " + (kept == std::filesystem::file_type::fifo ? "fifo" : "replaced");
        },
        false, std::chrono::seconds(10));
    ASSERT_TRUE(report) << c.name << ": no answer; the load or the save blocked";
    EXPECT_EQ(*report, c.expected) << c.name;
  }
}

// The reader stops at 64 MiB: a file of exactly that size is read and then fails to parse, one
// byte more is a read error, and a link to a file that never ends is cut off at the cap instead of
// read through; none of them is replaced.
TEST(ConfigLoad, ReadsAtMost64MiBAndReplacesNothing) {
  // 64 << 20 is 67108864 bytes.
  constexpr off_t kCap = 64 << 20;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& file)> make;
    std::string outermost;
    std::string cause;  // empty: the reader's own words
  };
  // truncate lengthens the empty file with zero bytes, so a 64 MiB file is made without writing 64
  // MiB.
  const auto sparse = [](off_t size) {
    return [size](const std::filesystem::path& file) {
      write_file(file, "");
      ASSERT_EQ(::truncate(file.c_str(), size), 0);
    };
  };
  const std::string too_large = "the file is larger than 64 MiB";
  const std::vector<Case> cases = {
      {"exactly_64_mib", sparse(kCap), "failed to parse <tmp>/config.json", ""},
      {"one_byte_more", sparse(kCap + 1), "failed to read <tmp>/config.json", too_large},
      {"link_to_an_endless_file",
       [](const auto& file) { std::filesystem::create_symlink("/proc/self/pagemap", file); },
       "failed to read <tmp>/config.json", too_large},
  };
  for (const Case& c : cases) {
    // Read to its end, the endless file takes minutes and gigabytes: the child has a deadline.
    const auto report = in_child(
        [&] {
          TempDir tmp;
          const auto file = tmp / "config.json";
          c.make(file);
          // symlink_status looks at the link itself, so a link replaced by a regular file would be
          // noticed.
          const auto before = std::filesystem::symlink_status(file).type();
          auto loaded = Config::load(tmp.path());
          // Where the cause is the reader's own, only the outermost message is compared.
          if (!loaded && c.cause.empty()) loaded.error().chain.resize(1);
          const std::string text = outcome(loaded, tmp.path());
          const bool kept = std::filesystem::symlink_status(file).type() == before &&
                            folder_entries(tmp.path()) == std::vector<std::string>{"config.json"};
          // Adds " | replaced" only if the entry changed type or another name appeared in the
          // folder.
          return text + (kept ? "" : " | replaced");
        },
        false, std::chrono::seconds(20));
    ASSERT_TRUE(report) << c.name << ": no answer in time";
    EXPECT_EQ(*report, c.outermost + (c.cause.empty() ? "" : " / " + c.cause)) << c.name;
  }
}

}  // namespace
}  // namespace corvast_edr::config
