// The watch table's reads of the tree: watching one folder, walking a sub-tree to watch every
// folder in it (and report what it finds, for a folder that has just appeared), and the crawl
// after the system's queue overflowed. Every folder below a root is opened from its parent's
// descriptor, following no link, and the watch goes on the folder that was opened: a link
// swapped in during a walk cannot take a watch out of the tree.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "monitor/watch_table_inotify.hpp"
#include "monitor/watch_text_inotify.hpp"

namespace corvast_edr::monitor {

namespace {

constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool entry_is_dir(DIR* dir, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat info {};
  return ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

// Errors that say a limit was reached rather than that the folder went or refuses us.
bool is_limit(int errnum) { return errnum == ENOSPC || errnum == EMFILE || errnum == ENFILE; }

// `rel` beneath the folder `root_fd` stands for, with no link followed on the way.
std::expected<platform::UniqueFd, int> open_beneath(int root_fd, const std::string& rel) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kOpenDir);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return platform::UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
  // Without openat2: one component at a time.
  platform::UniqueFd at(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  for (std::size_t start = 0; at.valid() && start < rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(start, end - start);
    platform::UniqueFd next(::openat(at.get(), part.c_str(), kOpenDir));
    if (!next.valid()) return std::unexpected(errno);
    at = std::move(next);
    start = end + 1;
  }
  if (!at.valid()) return std::unexpected(errno);
  return at;
}

}  // namespace

int watch_opened(int inotify_fd, int fd, const std::string& fallback, std::uint32_t mask,
                 bool fallback_follows) {
  static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
  if (proc_fds) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::inotify_add_watch(inotify_fd, link.c_str(), mask);
  }
  return ::inotify_add_watch(inotify_fd, fallback.c_str(),
                             fallback_follows ? mask : mask | IN_DONT_FOLLOW);
}

int reopen_dir(int fd) { return ::openat(fd, ".", kOpenDir); }

std::expected<bool, int> WatchTable::add_dir(int id, Watch& watch, const std::string& rel,
                                             int dir_fd) {
  if (watch.dirs.contains(rel)) return false;
  int wd =
      watch_opened(fd_, dir_fd, path_of(watch.root, rel), kDirEvents | IN_ONLYDIR, rel.empty());
  if (wd < 0) return std::unexpected(errno);
  watch.dirs.emplace(rel, wd);
  add_member(wd, Member{id, Role::Dir, rel});
  return true;
}

platform::UniqueFd WatchTable::add_dir_or_report(int id, Watch& watch, const std::string& rel,
                                                 const Deliver& deliver) {
  // A folder that is gone again, or that refuses us for now, is no error; a limit reached is.
  auto report = [&](int errnum) {
    if (is_limit(errnum)) {
      deliver(WatcherError{watch_error(errnum).text() + ": " + path_of(watch.root, rel)});
    }
  };
  if (!watch.root_fd.valid()) return {};
  auto opened = open_beneath(watch.root_fd.get(), rel);
  if (!opened) {
    report(opened.error());
    return {};
  }
  auto added = add_dir(id, watch, rel, opened->get());
  if (!added) report(added.error());
  if (!added || !*added) return {};
  return std::move(*opened);
}

// Walks the tree below `top` (already watched, opened as `top_fd`) and watches every folder in
// it. Report: each entry found is handed to `deliver` as created, and remembered, so that its
// own record, when it comes, is not a second one. Resync: folders already watched are walked
// too, to find new ones below them. Returns the errno of a limit reached, else 0; folders that
// vanish or refuse us during the walk are passed over.
int WatchTable::walk(int id, const std::string& top, platform::UniqueFd top_fd, Walk mode,
                     const Deliver* deliver) {
  auto found = watches_.find(id);
  if (found == watches_.end() || !top_fd.valid()) return 0;
  Watch& watch = found->second;
  struct Frame {
    platform::DirHandle dir;
    std::string rel;
  };
  std::vector<Frame> frames;
  // Each open folder keeps one descriptor until its listing ends: as many as the tree is deep.
  auto enter = [&](platform::UniqueFd fd, std::string rel) {
    platform::DirHandle dir(::fdopendir(fd.get()));
    if (!dir) return;
    (void)fd.release();
    frames.push_back(Frame{std::move(dir), std::move(rel)});
  };
  enter(std::move(top_fd), top);
  while (!frames.empty()) {
    const dirent* entry = ::readdir(frames.back().dir.get());
    if (entry == nullptr) {
      frames.pop_back();
      continue;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DIR* dir = frames.back().dir.get();
    std::string sub = child_rel(frames.back().rel, name);
    if (mode == Walk::Report && deliver != nullptr) {
      Notification created;
      created.kind = EventKind::Create;
      (*deliver)(with_path(created, path_of(watch.root, sub)));
      watch.reported.insert(sub);
    }
    if (!entry_is_dir(dir, entry)) continue;
    platform::UniqueFd fd(::openat(::dirfd(dir), entry->d_name, kOpenDir));
    if (!fd.valid()) {
      if (is_limit(errno)) return errno;
      continue;
    }
    auto added = add_dir(id, watch, sub, fd.get());
    if (!added) {
      if (is_limit(added.error())) return added.error();
      continue;
    }
    if (*added || mode == Walk::Resync) enter(std::move(fd), std::move(sub));
  }
  return 0;
}

void WatchTable::walk_or_report(int id, const std::string& top, platform::UniqueFd top_fd,
                                Walk mode, const Deliver& deliver) {
  // Said once for the walk: past a limit every further folder would fail the same way.
  if (int failed = walk(id, top, std::move(top_fd), mode, &deliver); failed != 0) {
    auto found = watches_.find(id);
    if (found == watches_.end()) return;
    deliver(WatcherError{watch_error(failed).text() + ": " + path_of(found->second.root, top)});
  }
}

void WatchTable::on_overflow(const Deliver& deliver) {
  // Changes were lost. First make sure that whatever is at each configured place, and every
  // folder that came in unseen, is watched from now on; then say so once per watched root.
  std::vector<int> ids;
  for (const auto& [id, watch] : watches_) ids.push_back(id);
  for (int id : ids) {
    auto found = watches_.find(id);
    if (found == watches_.end()) continue;
    Watch& watch = found->second;
    if (watch.dormant || !root_in_place(watch)) {
      replace(id, watch, deliver);
    } else if (watch.recursive && !watch.is_file) {
      platform::UniqueFd top(reopen_dir(watch.root_fd.get()));
      walk_or_report(id, "", std::move(top), Walk::Resync, deliver);
    } else if (watch.is_file && !file_in_place(watch)) {
      watch_own_file(id, watch);
    }
  }
  for (const auto& [id, watch] : watches_) {
    Notification changed;
    changed.kind = EventKind::Other;
    deliver(with_path(changed, watch.is_file ? watch.entry : watch.root));
  }
}

}  // namespace corvast_edr::monitor
