// The Windows layer for real: the profile folder, the hosts path, `\` joins, UTF-8 at the
// boundary, the process table, the clock, and config, emit and watchdog on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "corvast_edr/config.hpp"
#include "corvast_edr/corvast_edr.hpp"
#include "corvast_edr/watchdog.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "windows_support.hpp"

namespace corvast_edr::platform {
namespace {

using testing::under_wine;
using varnek_test::read_file;
using varnek_test::TempDir;
using varnek_test::write_file;

const char* const kJose = "C:\\Users\\Jos\xC3\xA9\\.ssh";

// Reads USERPROFILE straight from the environment, so the home test checks home_dir against the
// system's own setting and not against its own code.
std::filesystem::path profile_from_environment() {
  wchar_t buffer[MAX_PATH];
  // On success the returned size counts characters without the terminator, so the wstring below
  // takes exactly the variable's text.
  const DWORD size = ::GetEnvironmentVariableW(L"USERPROFILE", buffer, MAX_PATH);
  return std::wstring(buffer, size);
}

// home_dir must give the profile folder as the environment names it, compared as paths.
TEST(WindowsPlatform, HomeFolderIsTheProfileFolder) {
  const auto home = home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, profile_from_environment());
}

TEST(WindowsPlatform, HostsFileAndBackslashJoins) {
  EXPECT_EQ(native_style(), PathStyle::Windows);
  // The hosts path is a fixed text under C:\Windows; the test expects no lookup that could move
  // it.
  EXPECT_EQ(hosts_file(), "C:\\Windows\\System32\\drivers\\etc\\hosts");
  struct Case {
    std::wstring_view dir;
    std::wstring_view joined;
  };
  // log_path adds events.jsonl with a backslash unless the folder text already ends in a separator
  // of either kind. For example, "C:/data/" keeps its slash and gets no backslash, while "C:/data"
  // becomes "C:/data\events.jsonl", with the slashes left as written.
  for (const Case& c :
       {Case{L"C:\\data", L"C:\\data\\events.jsonl"},
        Case{L"C:\\data\\", L"C:\\data\\events.jsonl"}, Case{L"C:/data/", L"C:/data/events.jsonl"},
        Case{L"C:/data", L"C:/data\\events.jsonl"}}) {
    // native() is compared rather than the paths, because path equality on Windows treats `/` and
    // `\` alike and would hide which separator was added.
    EXPECT_EQ(config::log_path(std::filesystem::path(c.dir)).native(), c.joined);
  }
}

// from_text turns UTF-8 into the wide native form and path_text turns it back; both must hold for
// text beyond ASCII.
TEST(WindowsPlatform, PathsCrossAsUtf8BothWays) {
  EXPECT_EQ(from_text(kJose).native(), L"C:\\Users\\Jos\u00e9\\.ssh");
  EXPECT_EQ(path_text(from_text(kJose)), kJose);
  // A character above U+FFFF is a surrogate pair in the wide text and must come out as one
  // four-byte UTF-8 sequence, not as two three-byte ones.
  EXPECT_EQ(path_text(std::filesystem::path(L"C:\\\u65e5\u672c\U0001F600")),
            "C:\\\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80");
  // An unpaired surrogate, high or low, becomes U+FFFD.
  EXPECT_EQ(path_text(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800), L'b'})),
            "a\xEF\xBF\xBD"
            "b");
  // A low surrogate with nothing after it at the end of the text is replaced the same way as a
  // lone high one.
  EXPECT_EQ(path_text(std::filesystem::path(std::wstring{L'a', wchar_t(0xDC00)})), "a\xEF\xBF\xBD");
  // Bytes that are not UTF-8 become U+FFFD on the way in.
  EXPECT_EQ(from_text("a\xFF").native(), L"a\uFFFD");
}

// The default config lists exactly two protected paths in this order, and leaves process telemetry
// off.
TEST(WindowsPlatform, DefaultListIsTheHostsFileThenSshInTheProfile) {
  const auto home = home_dir();
  ASSERT_TRUE(home.has_value());
  const auto config = config::Config::default_();
  // The .ssh entry is the UTF-8 home text with a backslash suffix, so a non-ASCII profile name
  // must survive into the default list.
  const std::vector<std::string> expected{std::string(kWindowsHostsFile),
                                          path_text(*home) + "\\.ssh"};
  EXPECT_EQ(config.protected_paths, expected);
  EXPECT_FALSE(config.process_telemetry);
}

// process_ids comes back in ascending order, current_pid agrees with the system's own call, and a
// fresh snapshot finds this process alive.
TEST(WindowsPlatform, ProcessTableHoldsThisProcess) {
  const auto pids = process_ids();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_EQ(current_pid(), ::GetCurrentProcessId());
  EXPECT_TRUE(watchdog::process_alive(watchdog::ProcessSnapshot::take(), current_pid()));
}

// realtime_nanos is read between two system_clock readings and must fall inside that window,
// allowing for slack.
TEST(WindowsPlatform, ClockIsNanosecondsSinceTheEpoch) {
  using namespace std::chrono;
  const auto system = [] {
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  };
  const std::int64_t before = system();
  const std::int64_t now = realtime_nanos();
  const std::int64_t after = system();
  // The library's clock may step in 100 ns, the other in a coarser tick.
  EXPECT_GE(now, before - 20'000'000);
  // 20,000,000 ns is 20 ms of slack on each side, because the two clocks tick at different steps,
  // so a strict before ≤ now ≤ after could fail.
  EXPECT_LE(now, after + 20'000'000);
  // The value is a whole number of 100 ns units, so the last two decimal digits are zero and no
  // finer precision is invented.
  EXPECT_EQ(now % 100, 0);
}

// io(code).text() gives the system's message for the code followed by " (os error N)". For
// example, ERROR_FILE_NOT_FOUND ends in " (os error 2)".
TEST(WindowsPlatform, SystemErrorTextsComeFromTheSystem) {
  const auto text = AgentError::io(ERROR_FILE_NOT_FOUND).text();
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  // The system's text must carry no CR or LF, so the message and its suffix stay on one line.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The checks above run everywhere; only the exact wording is skipped under wine.
  if (under_wine()) GTEST_SKIP() << "wine words the system's error texts differently";
  EXPECT_EQ(text, "The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(AgentError::io(ERROR_ACCESS_DENIED).text(), "Access is denied. (os error 5)");
}

// The temporary folder has non-ASCII characters in its name, so the save and load path goes
// through the wide APIs end to end.
TEST(WindowsConfig, SavesAndLoadsInAFolderBeyondAscii) {
  TempDir tmp(L"corvast-edr-Jos\u00e9-\u65e5\u672c");
  const auto dir = tmp / L"data";
  config::Config config;
  config.protected_paths = {kJose, "C:\\Windows\\System32\\drivers\\etc\\hosts"};
  // The data folder does not exist yet, so save must create it before writing config.json.
  ASSERT_TRUE(config.save(dir).has_value());
  // The file on disk is exactly to_file_text of the config, byte for byte.
  EXPECT_EQ(read_file(dir / L"config.json"), config::to_file_text(config));
  config.process_telemetry = true;
  // The second save must overwrite an existing config.json, not fail on it.
  ASSERT_TRUE(config.save(dir).has_value()) << "a second save replaces the first";
  const auto loaded = config::Config::load(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->protected_paths, config.protected_paths);
  EXPECT_TRUE(loaded->process_telemetry);
  // Every entry in the folder is counted, so any leftover temporary file from the two saves would
  // make the count above one.
  const auto entries = std::distance(std::filesystem::directory_iterator(dir), {});
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

// Loading from a folder with no config.json returns the defaults and also writes them to disk.
TEST(WindowsConfig, MissingFileIsCreatedWithTheDefaults) {
  TempDir tmp;
  const auto loaded = config::Config::load(tmp.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->protected_paths, config::Config::default_().protected_paths);
  // The written file matches the returned config's own text form.
  EXPECT_EQ(read_file(tmp / L"config.json"), config::to_file_text(*loaded));
}

// Saving into a path held by a plain file fails. The error carries the system's text and " (os
// error N)", with no "failed to write" context in front.
TEST(WindowsConfig, AFileWhereTheFolderShouldBeGivesTheSystemTextAlone) {
  TempDir tmp;
  write_file(tmp / L"data", "x");
  const auto saved = config::Config{}.save(tmp / L"data");
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().text().find(" (os error ") != std::string::npos)
      << saved.error().text();
  EXPECT_FALSE(saved.error().text().starts_with("failed to write"));
}

// A UTF-8 byte order mark before "{}" makes parsing fail; the error names the file, and the file
// is not replaced with defaults.
TEST(WindowsConfig, ReadErrorsAndParseErrorsNameThePath) {
  TempDir tmp;
  write_file(tmp / L"config.json", "\xEF\xBB\xBF{}");
  const auto bom = config::Config::load(tmp.path());
  ASSERT_FALSE(bom.has_value());
  EXPECT_EQ(bom.error().text(), "failed to parse " + path_text(tmp / L"config.json"));
  EXPECT_EQ(read_file(tmp / L"config.json"), "\xEF\xBB\xBF{}") << "left unchanged";
  // The file is swapped for a folder of the same name, so opening it to read fails and the error
  // says "failed to read" instead of "failed to parse".
  std::filesystem::remove(tmp / L"config.json");
  std::filesystem::create_directory(tmp / L"config.json");
  const auto folder = config::Config::load(tmp.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "failed to read " + path_text(tmp / L"config.json"));
}

// (64 << 20) + 1 is 67,108,865 bytes, one byte over the limit; resize_file fills it with zeros
// without writing them one by one.
TEST(WindowsConfig, AFileLargerThan64MiBIsAReadErrorAndStays) {
  TempDir tmp;
  const auto file = tmp / L"config.json";
  write_file(file, "");
  std::filesystem::resize_file(file, (std::uintmax_t{64} << 20) + 1);
  const auto loaded = config::Config::load(tmp.path());
  ASSERT_FALSE(loaded.has_value());
  // The error chain holds two entries: the context naming the path, then the cause.
  EXPECT_EQ(loaded.error().chain, (std::vector<std::string>{"failed to read " + path_text(file),
                                                            "the file is larger than 64 MiB"}));
  // The oversized file keeps its size, so load neither truncates it nor rewrites it with defaults.
  EXPECT_EQ(std::filesystem::file_size(file), (std::uintmax_t{64} << 20) + 1);
}

// prepare_data_dir creates every missing parent. It refuses a path held by a file or by a link,
// and leaves such a path as it was.
TEST(WindowsDataDir, IsMadeWithItsParentsAndALinkOrAFileInItsPlaceIsNotUsed) {
  TempDir tmp;
  const auto made = tmp / L"a" / L"b" / L".corvast-edr";
  ASSERT_TRUE(config::prepare_data_dir(made));
  EXPECT_TRUE(std::filesystem::is_directory(made));

  write_file(tmp / L"file", "x");
  const auto file = config::prepare_data_dir(tmp / L"file");
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(
      file.error().text().starts_with("data folder " + path_text(tmp / L"file") + " is not used: "))
      << file.error().text();
  // The refused file keeps its content.
  EXPECT_EQ(read_file(tmp / L"file"), "x");

  if (under_wine()) GTEST_SKIP() << "wine does not show a symbolic link as a reparse point";
  // The library's own call is not implemented by this tool chain.
  if (!::CreateSymbolicLinkW(
          (tmp / L"link").c_str(), made.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic link could be made here (error " << ::GetLastError() << ")";
  // The link points at a folder that prepare_data_dir itself accepted above, so the refusal comes
  // from the link itself and not from its target.
  const auto link = config::prepare_data_dir(tmp / L"link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text(), "data folder " + path_text(tmp / L"link") +
                                     " is not used: it is a link (a reparse point)");
}

// The last write of the file at `path` set `offset` from now.
bool set_last_write(const std::filesystem::path& path, std::chrono::seconds offset) {
  // FILE_WRITE_ATTRIBUTES is the only access SetFileTime needs. FILE_SHARE_READ lets other readers
  // keep the file open.
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  // FILETIME is two 32-bit halves of a 64-bit count of 100 ns ticks; the halves are joined into
  // one signed count, so a negative offset can be added to it.
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  // One second is 10,000,000 ticks. For example, an offset of -120 s subtracts 1,200,000,000 ticks
  // from now.
  const auto when = static_cast<std::uint64_t>(ticks + offset.count() * 10'000'000);
  // The result is split back into its low half and its high half.
  const FILETIME at{static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
  // Null creation and access times leave those two times unchanged, so only the last write time
  // moves.
  const BOOL set = ::SetFileTime(file, nullptr, nullptr, &at);
  ::CloseHandle(file);
  return set != FALSE;
}

// A file with a leftover temporary name is removed by the next save only when its last write is
// over a minute in the past. A recent file is kept, and so is one dated in the future.
TEST(WindowsConfig, OnlyATemporaryFileOlderThanAMinuteIsTakenForALeftover) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::chrono::seconds age;
    bool removed;
  };
  for (const Case& c : {Case{"two minutes old", 120s, true}, Case{"ten seconds old", 10s, false},
                        Case{"an hour in the future", -3600s, false}}) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // The name follows the pattern of a temporary file from some other process's save, so the test
    // does not rely on this process's own temporary names.
    const auto other = tmp / L".config.json.4242.7.tmp";
    write_file(other, "another process's save");
    // The age is negated into an offset from now. For example, 120 s gives a time two minutes
    // back, and -3600 s gives one an hour ahead.
    ASSERT_TRUE(set_last_write(other, -c.age));
    ASSERT_TRUE(config::Config{}.save(tmp.path()).has_value());
    EXPECT_EQ(std::filesystem::exists(other), !c.removed);
  }
}

// For each folder form, save, load and emit all must work when the folder is given in that form.
TEST(WindowsConfig, SavesLoadsAndAppendsInExtendedAndLongFolders) {
  for (const auto& form : testing::kForms) {
    SCOPED_TRACE(form.what);
    const testing::FolderInForm folder(form);
    const auto dir = folder.given(L"data");
    config::Config config;
    config.protected_paths = {kJose};
    const auto saved = config.save(dir);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(folder.read(L"data\\config.json"), config::to_file_text(config));
    const auto loaded = config::Config::load(dir);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(loaded->protected_paths, config.protected_paths);
    const auto one = telemetry::EventData::file_access("C:\\one", "modified");
    // Two emits of the same event append two LF-ended lines, with the second write not replacing
    // the first.
    emit(dir, one);
    emit(dir, one);
    EXPECT_EQ(folder.read(L"data\\events.jsonl"),
              one.to_json_line() + "\n" + one.to_json_line() + "\n");
  }
}

// Builds a "modified" file-access event for a path, so the emit tests can tell records apart by
// path.
telemetry::EventData event_for(const std::string& path) {
  return telemetry::EventData::file_access(path, "modified");
}

// Each record is its JSON line plus a bare LF, with no CR added on Windows.
TEST(WindowsEmit, LinesEndInLfAlone) {
  TempDir tmp;
  const auto one = event_for("C:\\one");
  const auto two = event_for("C:\\two");
  emit(tmp.path(), one);
  emit(tmp.path(), two);
  EXPECT_EQ(read_file(tmp / L"events.jsonl"),
            one.to_json_line() + "\n" + two.to_json_line() + "\n");
}

// emit on a missing folder leaves it missing instead of creating it.
TEST(WindowsEmit, MissingFolderIsNotCreated) {
  TempDir tmp;
  emit(tmp / L"gone", event_for("C:\\x"));
  EXPECT_FALSE(std::filesystem::exists(tmp / L"gone"));
}

// The reader shares read, write and delete, and is still open during the second emit. emit must
// still open and append, keeping both records in order.
TEST(WindowsEmit, AppendsWhileAReaderSharesTheLog) {
  TempDir tmp;
  const auto log = tmp / L"events.jsonl";
  const auto first = event_for("C:\\first");
  emit(tmp.path(), first);
  const HANDLE reader = ::CreateFileW(log.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const auto second = event_for("C:\\second");
  emit(tmp.path(), second);
  ::CloseHandle(reader);
  EXPECT_EQ(read_file(log), first.to_json_line() + "\n" + second.to_json_line() + "\n");
}

// A last line left without an LF is ended with one before the next record, so the torn text stays
// on a line of its own. For example, "{\"torn" becomes "{\"torn\n" followed by the record.
TEST(WindowsEmit, ATornLastLineIsEndedBeforeTheNextRecord) {
  TempDir tmp;
  const auto log = tmp / L"events.jsonl";
  const auto one = event_for("C:\\one");
  const auto two = event_for("C:\\two");
  write_file(log, "{\"torn");
  emit(tmp.path(), one);
  // Torn again by another writer between two records of this one.
  std::ofstream(log, std::ios::binary | std::ios::app) << "{\"partial";
  // The second torn piece shows the check is made on each emit, not only on the first open.
  emit(tmp.path(), two);
  EXPECT_EQ(read_file(log),
            "{\"torn\n" + one.to_json_line() + "\n{\"partial\n" + two.to_json_line() + "\n");
}

// Runs only as the child of the test below: emit with its standard output on a pipe.
TEST(WindowsChild, EmitsToStandardOutput) {
  // The test binary runs itself as a child for this test, so standard output can be read through a
  // pipe.
  if (!testing::in_child()) GTEST_SKIP() << "runs as a child of StandardOutputIsBinary";
  TempDir tmp;
  // The label carries non-ASCII bytes, so the parent can check they reach standard output
  // unchanged.
  emit(tmp.path(), telemetry::EventData::agent_status("child \xE6\x97\xA5"));
}

TEST(WindowsEmit, StandardOutputIsBinaryUtf8) {
  // The child must start, end, and exit with 0, or the result is empty or the code is non-zero.
  const auto child = testing::run_child(L"WindowsChild.EmitsToStandardOutput");
  ASSERT_TRUE(child.has_value()) << "the child did not start or did not end";
  EXPECT_EQ(child->exit_code, 0u);
  const std::string label = "\"label\":\"child \xE6\x97\xA5\"}";
  // The record is found by its label with the bytes intact, which rules out any re-encoding on the
  // way to the pipe.
  const auto at = child->out.find(label);
  ASSERT_NE(at, std::string::npos) << child->out;
  // The byte after the closing brace must be LF; in text mode it would have become CR LF.
  EXPECT_EQ(child->out.substr(at + label.size(), 1), "\n") << "an LF with no CR before it";
}

// Each child appends 200 records, so the shared log must hold 400 lines in the end.
constexpr int kChildRecords = 200;

// Runs only as a child of the test below: appends records to the log in VARNEK_CHILD_LOG.
TEST(WindowsChild, AppendsRecords) {
  if (!testing::in_child()) GTEST_SKIP() << "runs as a child of TwoProcessesAppend";
  // The parent passes the log folder through the environment.
  const std::filesystem::path dir = testing::environment_entry(L"VARNEK_CHILD_LOG");
  for (int i = 0; i < kChildRecords; ++i) {
    // Each record names its process and index, so lines from the two children differ.
    emit(dir, telemetry::EventData::agent_status("child " + std::to_string(current_pid()) + " " +
                                                 std::to_string(i)));
  }
}

TEST(WindowsEmit, TwoProcessesAppendWholeLinesBesideEachOther) {
  // Under wine, appends from two processes can overwrite each other, so the test is skipped there.
  if (under_wine()) GTEST_SKIP() << "under wine, appends of two processes overwrite each other";
  TempDir tmp;
  // The extra entry is added to each child's environment as NAME=value.
  const std::vector<std::wstring> extra{L"VARNEK_CHILD_LOG=" + tmp.path().native()};
  std::optional<testing::ChildResult> results[2];
  // One child runs from a thread and the other from this thread, so both append at the same time.
  std::thread first(
      [&] { results[0] = testing::run_child(L"WindowsChild.AppendsRecords", extra); });
  results[1] = testing::run_child(L"WindowsChild.AppendsRecords", extra);
  first.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 0u);
  }
  std::istringstream log(read_file(tmp / L"events.jsonl"));
  int lines = 0;
  // Every line must be a whole record that starts and ends as one; interleaved writes would split
  // or merge lines and change the count.
  for (std::string line; std::getline(log, line); ++lines) {
    EXPECT_TRUE(line.starts_with("{\"severity\":") && line.ends_with("\"}")) << line;
  }
  EXPECT_EQ(lines, 2 * kChildRecords);
}

// The watchdog files go into a nested folder that does not exist yet.
TEST(WindowsWatchdog, PidFileHoldsThisProcessAndTheMarkerGoes) {
  TempDir tmp;
  const auto dir = tmp / L"a" / L"b";
  // Marking a clean shutdown on a missing folder does nothing and creates nothing.
  watchdog::mark_clean_shutdown(dir);
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the marker does not create the folder";
  // write_pid_file creates the missing folders.
  ASSERT_TRUE(watchdog::write_pid_file(dir).has_value());
  watchdog::mark_clean_shutdown(dir);
  // The clean-shutdown marker holds the text "1".
  EXPECT_EQ(read_file(dir / L"clean_shutdown"), "1");
  // A new pid file removes the marker. The pid file holds this process's id as decimal text, which
  // read_pid reads back.
  ASSERT_TRUE(watchdog::write_pid_file(dir).has_value());
  EXPECT_EQ(read_file(dir / L"agent.pid"), std::to_string(::GetCurrentProcessId()));
  EXPECT_FALSE(std::filesystem::exists(dir / L"clean_shutdown"));
  EXPECT_EQ(watchdog::read_pid(dir), ::GetCurrentProcessId());
}

// With a file where the folder should be, write_pid_file fails with the system's error, whose text
// ends in the ")" of the "(os error N)" suffix. No pid file appears.
TEST(WindowsWatchdog, AFileWhereTheFolderShouldBeIsTheSystemsError) {
  TempDir tmp;
  write_file(tmp / L"data", "x");
  const auto written = watchdog::write_pid_file(tmp / L"data");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().text().ends_with(")")) << written.error().text();
  EXPECT_FALSE(std::filesystem::exists(tmp / L"data" / L"agent.pid"));
}

}  // namespace
}  // namespace corvast_edr::platform
