#pragma once
// The file operations of the agent core: one implementation per system, picked by the build,
// so that config, emit, watchdog and the monitor loop include no system header.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvast_edr/error.hpp"

namespace corvast_edr::platform {

// Whether `path` can be looked at (links followed): false when it, or a folder on its way, is
// not there; an error when the system would not say (no right to look, a link that loops).
Result<bool> exists(const std::filesystem::path& path);

// True for a folder (links followed); any failure counts as not a folder.
bool is_folder(const std::filesystem::path& path);

// True when both paths name one and the same file (links followed, so any spelling and any
// hard link count); false when they do not, or when either cannot be looked at.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates `dir` and every missing parent; an existing folder is no error.
Result<void> create_dir_all(const std::filesystem::path& dir);

// Makes the folder `dir` when it is not there (mode 0700; missing parents as create_dir_all
// makes them), then checks the folder itself, as opened without following a link: a folder,
// not a link, owned by this process's user, that neither group nor others may write into. On
// Windows, where the folder's access list is not looked at, a folder that is not a link or
// another reparse point passes. The error is the reason.
Result<void> make_private_folder(const std::filesystem::path& dir);

// The whole file's bytes.
Result<std::string> read_all(const std::filesystem::path& path);

// The most that read_regular reads: a file can be endless (/proc/self/pagemap).
inline constexpr std::size_t kMaxRegularRead = std::size_t{64} << 20;

// The whole file's bytes, when it is a regular file of at most kMaxRegularRead bytes (a longer
// one is an error). The open never waits (a named pipe without a writer), and anything but a
// regular file is an error that says what it is.
Result<std::string> read_regular(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` into it.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Deletes the file at `path`; every failure is ignored.
void remove_file(const std::filesystem::path& path);

// Writes `text` over `path`, a file in the folder `dir`, so that a reader, or a failure
// half-way, only ever sees the old file or the new one.
Result<void> replace_file(const std::filesystem::path& dir, const std::filesystem::path& path,
                          std::string_view text);

// Appends `line` (which ends in an LF) to the log at `path` in one write, creating the file but
// not its folder.
Result<void> append_line(const std::filesystem::path& path, std::string line);

// Writes `text` to standard output and flushes it. A closed pipe or a missing console neither
// ends the process nor stops the caller.
void print_stdout(std::string_view text);

// Writes `text` to standard error, unbuffered; failures are ignored.
void print_stderr(std::string_view text);

// Names of the temporary files of `replace_file`: ".config.json.<pid>.<n>.tmp", a fresh `n` on
// every call.
std::string temporary_name(std::uint32_t pid);
bool is_temporary_name(std::string_view name);
// Tests only: the next temporary_name() of this process is `name`, once, so that a test can
// put something in its way.
void set_next_temporary_name(std::string name);

}  // namespace corvast_edr::platform
