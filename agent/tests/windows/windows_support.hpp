#pragma once
// Wine detection and child processes for the tests of the Windows layer; folders, files and
// waits come from the shared test support.

#include <windows.h>

#include <chrono>
#include <cwchar>
#include <optional>
#include <string>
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

// True in the child that run_child started.
inline bool in_child() { return ::GetEnvironmentVariableW(L"VARNEK_CHILD", nullptr, 0) > 0; }

// An environment entry of this process; empty when it is not set.
inline std::wstring environment_entry(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  const DWORD size = ::GetEnvironmentVariableW(name, buffer, MAX_PATH);
  return size < MAX_PATH ? std::wstring(buffer, size) : std::wstring();
}

}  // namespace corvast_edr::testing
