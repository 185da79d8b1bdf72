// The watch table's reads of the tree: watching one folder, walking a sub-tree to watch every
// folder in it (and report what it finds, for a folder that has just appeared), listing a
// folder's entries for their attributes, and the crawl after the system's queue overflowed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "monitor/watch_table.hpp"
#include "monitor/watch_text.hpp"

namespace corvast_edr::monitor {

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

bool entry_is_dir(DIR* dir, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat info {};
  return ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

}  // namespace

std::expected<bool, int> WatchTable::add_dir(int id, Watch& watch, const std::string& rel,
                                             bool is_root) {
  if (watch.dirs.contains(rel)) return false;
  std::uint32_t mask = kEvents | IN_ONLYDIR | (is_root ? 0U : std::uint32_t{IN_DONT_FOLLOW});
  int wd = ::inotify_add_watch(fd_, path_of(watch.root, rel).c_str(), mask);
  if (wd < 0) return std::unexpected(errno);
  watch.dirs.emplace(rel, wd);
  members_[wd].push_back(Member{id, rel});
  return true;
}

bool WatchTable::add_dir_or_report(int id, Watch& watch, const std::string& rel,
                                   const Deliver& deliver) {
  // A folder that is gone again, or that refuses us for now, is no error; a limit reached is.
  auto added = add_dir(id, watch, rel, false);
  if (added) return *added;
  if (added.error() == ENOSPC) {
    deliver(WatcherError{watch_error(ENOSPC).text() + ": " + path_of(watch.root, rel)});
  }
  return false;
}

// Walks the tree below `top` (already watched) and watches every folder in it. Report: each
// entry found is handed to `deliver` as created, and remembered, so that its own record, when
// it comes, is not a second one. Resync: folders already watched are walked too, to find new
// ones below them, and nothing but folders is looked at. Returns the errno of a watch limit
// reached, else 0; folders that vanish or refuse us during the walk are passed over.
int WatchTable::walk(int id, const std::string& top, Walk mode, const Deliver* deliver) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    auto found = watches_.find(id);
    if (found == watches_.end()) return 0;
    Watch& watch = found->second;
    DirHandle dir(::opendir(path_of(watch.root, rel).c_str()), &::closedir);
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string sub = child_rel(rel, name);
      if (mode == Walk::Report && deliver != nullptr) {
        Notification created;
        created.kind = EventKind::Create;
        (*deliver)(with_path(created, path_of(watch.root, sub)));
        watch.reported.insert(sub);
      }
      if (!entry_is_dir(dir.get(), entry)) {
        if (mode != Walk::Resync) {
          struct stat info {};
          if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            watch.attributes.insert_or_assign(sub, attributes_of(info));
          }
        }
        continue;
      }
      auto added = add_dir(id, watch, sub, false);
      if (!added) {
        if (added.error() == ENOSPC) return ENOSPC;
        continue;
      }
      if (*added || mode == Walk::Resync) pending.push_back(std::move(sub));
    }
  }
  return 0;
}

void WatchTable::list_entries(Watch& watch) {
  DirHandle dir(::opendir(watch.root.c_str()), &::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (watch.is_file && name != watch.file_name)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(info.st_mode)) {
      continue;
    }
    watch.attributes.insert_or_assign(std::string(name), attributes_of(info));
  }
}

void WatchTable::on_overflow(const Deliver& deliver) {
  // Changes were lost. First make sure every folder that came in unseen is watched from now
  // on, then say so once per watched root.
  std::vector<int> recursive;
  for (const auto& [id, watch] : watches_) {
    if (watch.recursive) recursive.push_back(id);
  }
  for (int id : recursive) {
    if (walk(id, "", Walk::Resync, nullptr) == ENOSPC) {
      auto found = watches_.find(id);
      if (found != watches_.end()) {
        deliver(WatcherError{watch_error(ENOSPC).text() + ": " + found->second.root});
      }
    }
  }
  for (const auto& [id, watch] : watches_) {
    Notification changed;
    changed.kind = EventKind::Other;
    deliver(with_path(changed, watch.is_file ? watch.file_path : watch.root));
  }
}

}  // namespace corvast_edr::monitor
