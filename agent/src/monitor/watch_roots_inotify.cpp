// The watch table's configured places: setting a watch up on whatever is at its entry's path,
// the file entry's own file, and the folder above each root, through which whatever appears at
// the configured path after a move or a deletion is watched from then on.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "monitor/watch_table_inotify.hpp"
#include "monitor/watch_text_inotify.hpp"

namespace corvast_edr::monitor {

namespace {

std::string trimmed(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Result<void> WatchTable::set_up(int id, Watch& watch, const Deliver* deliver) {
  struct stat info {};
  const bool present = ::stat(watch.entry.c_str(), &info) == 0;
  if (!present && deliver == nullptr) return std::unexpected(AgentError::io(errno));
  const bool was_file = watch.is_file;
  watch.dormant = false;
  if (present && S_ISDIR(info.st_mode)) {
    // A folder where a file was is watched with its tree, as a folder entry is.
    if (was_file) watch.recursive = true;
    watch.is_file = false;
    watch.file_name.clear();
    watch.root = watch.entry;
  } else {
    // A file, or nothing yet: its folder is watched for the name.
    std::filesystem::path as_path(watch.entry);
    watch.is_file = true;
    watch.file_name = as_path.filename().native();
    watch.root = as_path.parent_path().native();
  }
  platform::UniqueFd root_fd(::open(watch.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat root_info {};
  int failed = 0;
  if (!root_fd.valid() || ::fstat(root_fd.get(), &root_info) != 0) {
    failed = errno;
  } else if (auto added = add_dir(id, watch, "", root_fd.get()); !added) {
    failed = added.error();
  }
  set_anchor(id, watch);
  if (failed != 0) {
    go_dormant(id, watch);
    if (deliver == nullptr) return std::unexpected(watch_error(failed));
    if (failed != ENOENT) {
      (*deliver)(WatcherError{watch_error(failed).text() + ": " + watch.root});
    }
    return {};
  }
  watch.root_id = Identity{root_info.st_dev, root_info.st_ino};
  watch.root_fd = std::move(root_fd);
  if (watch.is_file) {
    watch_own_file(id, watch);
    if (deliver != nullptr && present) {
      Notification created;
      created.kind = EventKind::Create;
      (*deliver)(with_path(created, watch.entry));
      watch.reported.insert(watch.file_name);
    }
    return {};
  }
  if (!watch.recursive) return {};
  platform::UniqueFd top(reopen_dir(watch.root_fd.get()));
  if (deliver != nullptr) {
    walk_or_report(id, "", std::move(top), Walk::Report, *deliver);
  } else if (int limit = walk(id, "", std::move(top), Walk::Quiet, nullptr); limit != 0) {
    return std::unexpected(watch_error(limit));
  }
  return {};
}

void WatchTable::replace(int id, Watch& watch, const Deliver& deliver) {
  go_dormant(id, watch);
  [[maybe_unused]] auto ready = set_up(id, watch, &deliver);
}

void WatchTable::go_dormant(int id, Watch& watch) {
  drop_subtree(id, "");
  release_own_file(id, watch);
  watch.root_fd = platform::UniqueFd();
  watch.reported.clear();
  watch.dormant = true;
}

void WatchTable::watch_own_file(int id, Watch& watch) {
  release_own_file(id, watch);
  // Opened, so that the watch and what it is known by are the same file.
  platform::UniqueFd file(::open(watch.entry.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) return;
  int wd = watch_opened(fd_, file.get(), watch.entry, kFileEvents, true);
  if (wd < 0) return;
  watch.file_wd = wd;
  watch.file_id = Identity{info.st_dev, info.st_ino};
  add_member(wd, Member{id, Role::File, {}});
}

void WatchTable::release_own_file(int id, Watch& watch) {
  if (watch.file_wd < 0) return;
  remove_member(watch.file_wd, id, Role::File, {});
  watch.file_wd = -1;
}

void WatchTable::set_anchor(int id, Watch& watch) {
  const std::filesystem::path root(trimmed(watch.root));
  std::string anchor = root.parent_path().native();
  std::string name = root.filename().native();
  if (anchor.empty() || name.empty() || anchor == root.native()) anchor.clear();
  if (anchor == watch.anchor && name == watch.anchor_name && watch.anchor_wd >= 0) return;
  if (watch.anchor_wd >= 0) remove_member(watch.anchor_wd, id, Role::Anchor, {});
  watch.anchor_wd = -1;
  watch.anchor = std::move(anchor);
  watch.anchor_name = std::move(name);
  if (watch.anchor.empty()) return;
  // Not required: without it, a root that goes stays gone. Only what tells of something new
  // at a name, added to what the folder reports already, in case it is watched as a folder too.
  int wd = ::inotify_add_watch(fd_, watch.anchor.c_str(), kAnchorEvents | IN_MASK_ADD | IN_ONLYDIR);
  if (wd < 0) return;
  watch.anchor_wd = wd;
  add_member(wd, Member{id, Role::Anchor, {}});
}

bool WatchTable::root_in_place(const Watch& watch) {
  struct stat info {};
  return ::stat(watch.root.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         Identity{info.st_dev, info.st_ino} == watch.root_id;
}

bool WatchTable::file_in_place(const Watch& watch) {
  struct stat info {};
  return watch.file_wd >= 0 && ::stat(watch.entry.c_str(), &info) == 0 &&
         Identity{info.st_dev, info.st_ino} == watch.file_id;
}

}  // namespace corvast_edr::monitor
