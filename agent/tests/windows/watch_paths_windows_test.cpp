// How the Windows watcher takes the paths it is given: a file entry under another letter case,
// a trailing dot or space, or its short name; `\\?\` paths and paths past the classic limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/watcher.hpp"
#include "watch_collector_windows.hpp"
#include "windows_support.hpp"

namespace corvast_edr::monitor {
namespace {

using corvast_edr::testing::FolderInForm;
using corvast_edr::testing::put_file;
using testing::Collector;
using testing::text;
using varnek_test::TempDir;
using varnek_test::wait_for;

// GetShortPathNameW returns 0 on failure, or a size of MAX_PATH or more when the short name does
// not fit; both cases fall back to the long path.
std::wstring short_name_of(const std::filesystem::path& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD size = ::GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
  return size > 0 && size < MAX_PATH ? std::wstring(buffer, size) : path.native();
}

// Each case gives watch a different spelling of the same file: another letter case, a trailing dot
// or space, or its short name. In the last case the spelling is used to write the file instead.
// The records must always name the entry exactly as it was given.
TEST(WindowsWatcher, AFileEntryIsMatchedByItsLongAndShortNameInAnyLetterCase) {
  struct Case {
    const char* what;
    std::wstring (*entry)(const std::wstring& file);
    std::wstring (*written_as)(const std::wstring& file);
  };
  const auto same = [](const std::wstring& file) { return file; };
  const Case cases[] = {
      {"in capitals",
       [](const std::wstring& file) {
         auto upper = file;
         // Only the part after the last backslash is uppercased, so the folder part keeps its case
         // and only the file name differs.
         const auto at = upper.rfind(L'\\') + 1;
         ::CharUpperBuffW(upper.data() + at, static_cast<DWORD>(upper.size() - at));
         return upper;
       },
       same},
      {"with a trailing dot", [](const std::wstring& file) { return file + L"."; }, same},
      {"with a trailing space", [](const std::wstring& file) { return file + L" "; }, same},
      {"as its short name", [](const std::wstring& file) { return short_name_of(file); }, same},
      {"written through its short name", same,
       [](const std::wstring& file) { return short_name_of(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::wstring file = (tmp / L"a-rather-long-name.txt").native();
    ASSERT_TRUE(put_file(file, "1"));
    // The .bak sibling's name starts with the watched name, so any prefix match would wrongly let
    // its changes through.
    ASSERT_TRUE(put_file(tmp / L"a-rather-long-name.txt.bak", "1"));
    const std::filesystem::path entry = c.entry(file);
    Collector watching;
    ASSERT_TRUE(watching.watcher().watch(entry, false).has_value());
    // The sibling is written before the watched file, so its record, if any, would arrive while
    // the test waits for the watched one.
    ASSERT_TRUE(put_file(tmp / L"a-rather-long-name.txt.bak", "12"));
    ASSERT_TRUE(put_file(c.written_as(file), "12"));
    EXPECT_TRUE(wait_for([&] { return watching.saw(EventKind::Modify, text(entry)); }))
        << "the record names the entry as it was given";
    // Every notification, including any for the sibling, must carry the entry's own text.
    for (const auto& n : watching.notifications()) EXPECT_EQ(n.paths.at(0), text(entry));
  }
}

// For each folder form, a recursive watch on the folder sees a new file, and a file watch on hosts
// sees it modified.
TEST(WindowsWatcher, ExtendedAndLongPathsAreWatchedAsFolderAndAsFile) {
  for (const auto& form : corvast_edr::testing::kForms) {
    SCOPED_TRACE(form.what);
    const FolderInForm folder(form);
    ASSERT_TRUE(folder.write(L"hosts", "1"));
    Collector folder_watch;
    const auto as_folder = folder_watch.watcher().watch(folder.given(), true);
    ASSERT_TRUE(as_folder.has_value()) << as_folder.error().text();
    Collector file_watch;
    const auto as_file = file_watch.watcher().watch(folder.given(L"hosts"), false);
    ASSERT_TRUE(as_file.has_value()) << as_file.error().text();
    ASSERT_TRUE(folder.write(L"x.txt", "x"));
    ASSERT_TRUE(folder.write(L"hosts", "12"));
    EXPECT_TRUE(wait_for(
        [&] { return folder_watch.saw(EventKind::Create, text(folder.given(L"x.txt"))); }));
    EXPECT_TRUE(
        wait_for([&] { return file_watch.saw(EventKind::Modify, text(folder.given(L"hosts"))); }));
  }
}

}  // namespace
}  // namespace corvast_edr::monitor
