#pragma once
// The POSIX kinds of handle, for the POSIX files of the platform layer and the inotify watcher.

#include <dirent.h>
#include <unistd.h>

#include "platform/handle.hpp"

namespace corvast_edr::platform {

// A file descriptor: an open file or folder, inotify, an eventfd, an epoll set.
using UniqueFd = Handle<int, &::close, -1>;
// A folder's listing.
using DirHandle = Handle<DIR*, &::closedir, nullptr>;

}  // namespace corvast_edr::platform
