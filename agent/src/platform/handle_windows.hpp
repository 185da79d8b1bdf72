#pragma once
// The Windows kinds of handle, for the Windows files of the platform layer and its watcher.

#include <windows.h>

#include "platform/handle.hpp"

namespace corvast_edr::platform {

inline HANDLE invalid_handle_value() noexcept { return INVALID_HANDLE_VALUE; }

// What CreateFileW and CreateToolhelp32Snapshot return: INVALID_HANDLE_VALUE for none.
using FileHandle = Handle<HANDLE, &::CloseHandle, &invalid_handle_value>;
// What CreateIoCompletionPort returns: null for none.
using PortHandle = Handle<HANDLE, &::CloseHandle, nullptr>;
// A search of FindFirstFileW.
using SearchHandle = Handle<HANDLE, &::FindClose, &invalid_handle_value>;

}  // namespace corvast_edr::platform
