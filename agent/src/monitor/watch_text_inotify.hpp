#pragma once
// Small pieces of the watch table: path text below a watch's root, the kind of a change, and
// the error text of a refused watch.

#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "monitor/watch_table_inotify.hpp"
#include "monitor/watcher.hpp"

namespace corvast_edr::monitor {

// What every watched folder reports. A folder that is also the one above a root keeps this.
inline constexpr std::uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                            IN_MOVE_SELF;
// The folder above a root: what appears in it, and whether it goes.
inline constexpr std::uint32_t kAnchorEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A file entry's own file: its contents and attributes, through whichever of its names.
inline constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB;

// Watches the file or folder that `fd` was opened on, not whatever its path names by now.
// Where the system offers no way to name an open descriptor, `fallback` is watched instead,
// its last component not followed unless `fallback_follows`.
int watch_opened(int inotify_fd, int fd, const std::string& fallback, std::uint32_t mask,
                 bool fallback_follows);

// A listing of its own of the folder `fd` stands for: a copy of the descriptor would share
// its place in the listing.
int reopen_dir(int fd);

inline AgentError watch_error(int errnum) {
  if (errnum == ENOSPC) {
    return AgentError::io(errnum).context(
        "inotify watch limit reached (raise fs.inotify.max_user_watches)");
  }
  return AgentError::io(errnum);
}

// `rel` below a folder `rel` of the watch; both without a leading slash.
inline std::string child_rel(const std::string& rel, std::string_view name) {
  std::string out;
  out.reserve(rel.size() + name.size() + 1);
  out = rel;
  if (!rel.empty()) out += '/';
  out += name;
  return out;
}

inline bool is_under(const std::string& rel, const std::string& top) {
  return top.empty() || rel == top ||
         (rel.size() > top.size() && rel.compare(0, top.size(), top) == 0 &&
          rel[top.size()] == '/');
}

// The root's text, then one slash unless it ends in one, then `rel`.
inline std::string path_of(const std::string& root, const std::string& rel) {
  std::string text;
  text.reserve(root.size() + rel.size() + 1);
  text = root;
  if (!rel.empty()) {
    if (text.empty() || text.back() != '/') text += '/';
    text += rel;
  }
  return text;
}

inline bool kind_of(std::uint32_t mask, Notification& base) {
  if ((mask & IN_CREATE) != 0) {
    base.kind = EventKind::Create;
  } else if ((mask & IN_DELETE) != 0) {
    base.kind = EventKind::Remove;
  } else if ((mask & IN_MODIFY) != 0) {
    base.kind = EventKind::Modify;
    base.modify = ModifyKind::Data;
  } else if ((mask & IN_ATTRIB) != 0) {
    base.kind = EventKind::Modify;
    base.modify = ModifyKind::Metadata;
  } else if ((mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
    base.kind = EventKind::Modify;
    base.modify = ModifyKind::Name;
    base.rename = (mask & IN_MOVED_FROM) != 0 ? RenameMode::From : RenameMode::To;
  } else {
    return false;
  }
  return true;
}

inline Notification with_path(const Notification& base, std::string path) {
  Notification notification{base.kind, base.modify, base.rename, {}};
  notification.paths.emplace_back(std::move(path));
  return notification;
}

}  // namespace corvast_edr::monitor
