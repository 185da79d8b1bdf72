#pragma once
// Wine detection, child processes and paths past the classic length limit for the tests of the
// Windows layer; folders, files and waits come from the shared test support.

#include <windows.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <varnek_test/support.hpp>
#include <vector>

namespace corvast_edr::testing {

// Wine's ntdll has an export of its own that Windows' lacks.
inline bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct ChildResult {
  DWORD exit_code = 0;
  std::string out;  // the child's standard output, byte for byte
};

// Runs this test program again, made with CreateProcessW, with only the test `filter`, with
// `VARNEK_CHILD` and the `extra` NAME=value entries added to its environment; its standard
// output comes back through a pipe. None when it cannot start or does not end within `deadline`
// (it is ended then).
inline std::optional<ChildResult> run_child(
    const std::wstring& filter, const std::vector<std::wstring>& extra = {},
    std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  wchar_t self[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return std::nullopt;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = nullptr;
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + filter;
  // This process's environment and the child's own entries, each ended by a NUL, then one more.
  std::wstring environment;
  if (wchar_t* inherited = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      if (std::wstring_view(entry).starts_with(L"VARNEK_CHILD")) continue;
      environment.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(inherited);
  }
  environment.append(L"VARNEK_CHILD=1").push_back(L'\0');
  for (const auto& entry : extra) environment.append(entry).push_back(L'\0');
  environment.push_back(L'\0');
  PROCESS_INFORMATION child{};
  const BOOL started =
      ::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       environment.data(), nullptr, &startup, &child);
  ::CloseHandle(write_end);
  if (!started) {
    ::CloseHandle(read_end);
    return std::nullopt;
  }
  ChildResult result;
  // Read on a thread of its own, so that a child that hangs is ended by the deadline.
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
      result.out.append(buffer, got);
  });
  const bool ended =
      ::WaitForSingleObject(child.hProcess, static_cast<DWORD>(deadline.count())) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(child.hProcess, 1);
  reader.join();
  ::CloseHandle(read_end);
  ::GetExitCodeProcess(child.hProcess, &result.exit_code);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  if (!ended) return std::nullopt;
  return result;
}

// `path` (absolute, with a drive) in the `\\?\` form, which the system takes at any length
// whatever its long-path switch says; the tests make and remove long paths through it.
inline std::wstring extended(const std::filesystem::path& path) {
  return L"\\\\?\\" + path.native();
}

// `path` made below `base` of folders named `part` until it is at least `length` characters.
inline std::filesystem::path make_long_folder(const std::filesystem::path& base, std::size_t length,
                                              std::wstring_view part) {
  std::filesystem::path folder = base;
  while (folder.native().size() < length) {
    folder = std::filesystem::path(folder.native() + L"\\" + std::wstring(part));
    ::CreateDirectoryW(extended(folder).c_str(), nullptr);
  }
  return folder;
}

// Creates or replaces the file at `path`, of any length, with `bytes`; false when it cannot.
inline bool put_file(const std::filesystem::path& path, std::string_view bytes) {
  const HANDLE file = ::CreateFileW(extended(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok =
      ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  return ok && written == bytes.size();
}

// The whole file at `path`, of any length; empty when it cannot be read.
inline std::string get_file(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  ::CloseHandle(file);
  return bytes;
}

// Removes the folder `path`, of any length, with everything in it.
inline void remove_tree(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW((extended(path) + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::filesystem::path child(path.native() + L"\\" + std::wstring(name));
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_tree(child);
      } else {
        ::DeleteFileW(extended(child).c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(extended(path).c_str());
}

// The three forms of a folder beside the plain one: `\\?\` before a short path, a path past
// the classic limit as it is, and the same with `\\?\`.
struct Form {
  const char* what;
  bool is_long;
  bool is_extended;
};
inline constexpr Form kForms[] = {
    {"\\\\?\\ form", false, true}, {"long", true, false}, {"long \\\\?\\ form", true, true}};

// A fresh folder in one form; a long one is made, and removed, through `\\?\`.
class FolderInForm {
 public:
  explicit FolderInForm(const Form& form) {
    plain_ = form.is_long
                 ? make_long_folder(tmp_.path(), 300, L"a-folder-of-forty-characters-----------")
                 : tmp_.path();
    given_ = form.is_extended ? std::filesystem::path(extended(plain_)) : plain_;
    const auto below = plain_.native().find(L'\\', tmp_.path().native().size() + 1);
    if (form.is_long) top_ = plain_.native().substr(0, below);
  }
  ~FolderInForm() {
    if (!top_.empty()) remove_tree(top_);
  }
  FolderInForm(const FolderInForm&) = delete;
  FolderInForm& operator=(const FolderInForm&) = delete;

  // The folder, and a file in it, in the form given to the code under test.
  const std::filesystem::path& given() const { return given_; }
  std::filesystem::path given(std::wstring_view name) const {
    return given_.native() + L"\\" + std::wstring(name);
  }
  // A file in it, written and read by the test itself.
  bool write(std::wstring_view name, std::string_view bytes) const {
    return put_file(plain_.native() + L"\\" + std::wstring(name), bytes);
  }
  std::string read(std::wstring_view name) const {
    return get_file(plain_.native() + L"\\" + std::wstring(name));
  }

 private:
  varnek_test::TempDir tmp_;
  std::filesystem::path plain_;
  std::filesystem::path given_;
  std::filesystem::path top_;
};

// True in the child that run_child started.
inline bool in_child() { return ::GetEnvironmentVariableW(L"VARNEK_CHILD", nullptr, 0) > 0; }

// An environment entry of this process; empty when it is not set.
inline std::wstring environment_entry(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  const DWORD size = ::GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return size < MAX_PATH ? std::wstring(buffer, size) : std::wstring();
}

}  // namespace corvast_edr::testing
