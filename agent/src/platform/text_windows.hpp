#pragma once
// The forms of a path at the edge of the Windows calls, and with utf16_windows.hpp UTF-8 and
// UTF-16. Windows files of the platform layer and its watcher only.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvast_edr/error.hpp"
#include "platform/utf16_windows.hpp"

namespace corvast_edr::platform {

// Whether the system takes `path` as absolute as it stands: a drive and a separator, or two
// separators first (`\\server\share`, `\\?\`, `\\.\`). `C:x` and `\x` hang on the current folder.
bool is_absolute(std::wstring_view path);

// The absolute path that the system itself makes of `path` (GetFullPathNameW): joined to the
// current folder when relative, `.`, `..` and trailing dots and spaces resolved, slashes made
// backslashes; a `\\?\` path is left as it is.
Result<std::wstring> full_path(std::wstring_view path);

// `path` as the file calls should get it: as it is while its full path is short, else that full
// path in the `\\?\` form, which the system takes at any length whatever its long-path switch says.
std::wstring system_path(const std::filesystem::path& path);

// Whether the file system takes `a` and `b` for one name: ordinal, upper-cased as it compares
// names.
bool same_file_name(std::wstring_view a, std::wstring_view b);

// The names under which the system may report the file at `path` (a form for the system's
// calls): its last component as given, its long name and its short (8.3) one, each once.
std::vector<std::wstring> file_names(const std::wstring& path);

}  // namespace corvast_edr::platform
