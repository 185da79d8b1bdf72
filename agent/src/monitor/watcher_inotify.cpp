// The watcher on Linux inotify. One thread owns every watch table; it waits on the inotify
// descriptor, a request descriptor and a stop descriptor together, and does nothing per event
// but translate it and call the handler.

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "monitor/watcher.hpp"

namespace corvast_edr::monitor {

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Reads of the inotify descriptor per wake-up, so that stop and watch requests are not starved
// by a steady stream of changes.
constexpr int kReadsPerWake = 64;

struct Request {
  std::filesystem::path path;
  bool recursive = false;
  std::promise<Result<void>> answer;
};

void signal_fd(int fd) {
  std::uint64_t one = 1;
  // A full counter still wakes the thread, so a failed write loses nothing.
  [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

void clear_fd(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] auto got = ::read(fd, &count, sizeof count);
}

AgentError watch_error(int errnum) {
  if (errnum == ENOSPC) {
    return AgentError::io(errnum).context(
        "inotify watch limit reached (raise fs.inotify.max_user_watches)");
  }
  return AgentError::io(errnum);
}

void append_component(std::string& text, std::string_view component) {
  if (component.empty()) return;
  if (text.empty() || text.back() != '/') text += '/';
  text += component;
}

std::string child_rel(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out = rel;
  out += '/';
  out += name;
  return out;
}

bool is_under(const std::string& rel, const std::string& top) {
  return rel == top || (rel.size() > top.size() && rel.compare(0, top.size(), top) == 0 &&
                        rel[top.size()] == '/');
}

// The watch tables. Touched only by the watcher's thread.
class Watches {
 public:
  Watches(int inotify_fd, WatcherHandler handler) : fd_(inotify_fd), handler_(std::move(handler)) {}

  Result<void> add(const std::filesystem::path& requested, bool recursive) {
    std::filesystem::path absolute = requested;
    if (requested.is_relative()) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) return std::unexpected(AgentError::io(ec));
      absolute = (cwd / requested).lexically_normal();
    }
    struct stat info {};
    if (::stat(absolute.c_str(), &info) != 0) return std::unexpected(AgentError::io(errno));

    int id = next_id_++;
    Watch watch;
    watch.recursive = recursive;
    if (S_ISDIR(info.st_mode)) {
      watch.root = absolute.native();
    } else {
      watch.is_file = true;
      watch.file_path = absolute.native();
      watch.file_name = absolute.filename().native();
      watch.root = absolute.parent_path().native();
      watch.recursive = false;
    }
    auto& entry = watches_.emplace(id, std::move(watch)).first->second;
    if (auto added = add_dir(id, entry, "", true); !added) {
      end_watch(id);
      return std::unexpected(watch_error(added.error()));
    }
    if (entry.recursive) {
      if (int failed = walk(id, "", Walk::Quiet); failed != 0) {
        end_watch(id);
        return std::unexpected(watch_error(failed));
      }
    }
    return {};
  }

  void on_event(const inotify_event& event, std::string_view name) {
    // A folder's move away is known for sure only when the next record is not its arrival.
    if ((event.mask & IN_MOVED_TO) == 0) flush_moves();
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      on_overflow();
      return;
    }
    auto found = members_.find(event.wd);
    if (found == members_.end()) return;
    bool is_dir = (event.mask & IN_ISDIR) != 0;
    bool self = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
    if (!is_dir && !self) {
      // The common case, a change to a file: nothing in the tables changes, so no copy.
      if (!name.empty()) on_file_change(event, name, found->second);
      return;
    }
    // Copied: handling a member may change the table.
    std::vector<Member> members = found->second;

    if ((event.mask & IN_IGNORED) != 0) {
      members_.erase(event.wd);
      for (const auto& member : members) {
        auto watch = watches_.find(member.watch_id);
        if (watch == watches_.end()) continue;
        if (member.rel.empty()) {
          end_watch(member.watch_id);
        } else {
          forget_dir(watch->second, member.rel, event.wd);
        }
      }
      return;
    }
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      // A watched root that goes away ends its watch without a word; a sub-folder that moves
      // is handled through its parent's rename records.
      for (const auto& member : members) {
        if (member.rel.empty()) {
          end_watch(member.watch_id);
        } else if ((event.mask & IN_MOVE_SELF) == 0 &&
                   holds(member.watch_id, member.rel, event.wd)) {
          drop_subtree(member.watch_id, member.rel);
        }
      }
      return;
    }
    // Changes of a watched folder itself are reported, if at all, by its parent.
    if (name.empty()) return;

    Notification base;
    if (!kind_of(event.mask, base)) return;

    for (const auto& member : members) {
      auto found_watch = watches_.find(member.watch_id);
      if (found_watch == watches_.end()) continue;
      Watch& watch = found_watch->second;
      if (watch.is_file) {
        if (name == watch.file_name) deliver(base, watch.file_path);
        continue;
      }
      std::string rel = child_rel(member.rel, name);
      std::string path = path_of(watch, rel);
      if (!watch.recursive) {
        deliver(base, std::move(path));
        continue;
      }
      if ((event.mask & IN_CREATE) != 0) {
        // The watch goes in first; what was made inside the new folder before it took hold is
        // then reported by the scan.
        bool fresh = add_dir_or_report(member.watch_id, watch, rel);
        deliver(base, std::move(path));
        if (fresh) walk(member.watch_id, rel, Walk::Report);
      } else if ((event.mask & IN_MOVED_TO) != 0) {
        // A folder renamed inside the tree keeps its watches under the new name; one moved in
        // from outside is watched afresh. Either way before its record goes out.
        if (!take_move(member.watch_id, event.cookie, rel) &&
            add_dir_or_report(member.watch_id, watch, rel)) {
          walk(member.watch_id, rel, Walk::Quiet);
        }
        deliver(base, std::move(path));
      } else if ((event.mask & IN_MOVED_FROM) != 0) {
        deliver(base, std::move(path));
        moves_.push_back(PendingMove{member.watch_id, event.cookie, rel});
      } else {
        deliver(base, std::move(path));
        if ((event.mask & IN_DELETE) != 0) drop_subtree(member.watch_id, rel);
      }
    }
    if ((event.mask & IN_MOVED_TO) != 0) flush_moves();
  }

  // Sends a watcher error through the handler.
  void report_error(std::string text) { handler_(WatcherError{std::move(text)}); }

 private:
  struct Member {
    int watch_id = 0;
    std::string rel;  // folder below the watch's root; empty for the root
  };

  // A change to a file: one notification per watch that covers it, built in one allocation.
  void on_file_change(const inotify_event& event, std::string_view name,
                      const std::vector<Member>& members) {
    Notification base;
    if (!kind_of(event.mask, base)) return;
    for (const auto& member : members) {
      auto found = watches_.find(member.watch_id);
      if (found == watches_.end()) continue;
      const Watch& watch = found->second;
      if (watch.is_file) {
        if (name == watch.file_name) deliver(base, watch.file_path);
        continue;
      }
      std::string path;
      path.reserve(watch.root.size() + member.rel.size() + name.size() + 2);
      path = watch.root;
      append_component(path, member.rel);
      append_component(path, name);
      deliver(base, std::move(path));
    }
  }

  static bool kind_of(std::uint32_t mask, Notification& base) {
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

  struct Watch {
    std::string root;  // absolute text, the base of every notification path
    bool recursive = false;
    bool is_file = false;
    std::string file_path;
    std::string file_name;
    std::unordered_map<std::string, int> dirs;  // rel -> watch descriptor
  };

  enum class Walk { Quiet, Report, Resync };

  struct PendingMove {
    int watch_id = 0;
    std::uint32_t cookie = 0;
    std::string rel;
  };

  bool holds(int id, const std::string& rel, int wd) const {
    auto found = watches_.find(id);
    if (found == watches_.end()) return false;
    auto dir = found->second.dirs.find(rel);
    return dir != found->second.dirs.end() && dir->second == wd;
  }

  static void forget_dir(Watch& watch, const std::string& rel, int wd) {
    auto dir = watch.dirs.find(rel);
    if (dir != watch.dirs.end() && dir->second == wd) watch.dirs.erase(dir);
  }

  // Folders moved away from a tree whose arrival has not been seen yet stop being watched.
  void flush_moves() {
    if (moves_.empty()) return;
    std::vector<PendingMove> moves;
    moves.swap(moves_);
    for (const auto& move : moves) drop_subtree(move.watch_id, move.rel);
  }

  // Renames the watched sub-tree of a pending move with this cookie; false when there is none.
  bool take_move(int id, std::uint32_t cookie, const std::string& to) {
    auto move = std::find_if(moves_.begin(), moves_.end(), [&](const PendingMove& m) {
      return m.watch_id == id && m.cookie == cookie;
    });
    if (move == moves_.end()) return false;
    std::string from = std::move(move->rel);
    moves_.erase(move);
    auto found = watches_.find(id);
    if (found == watches_.end()) return true;
    if (from == to) return true;
    drop_subtree(id, to);  // a folder replaced by the rename
    auto& dirs = found->second.dirs;
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (is_under(it->first, from)) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        for (auto& member : members_[it->second]) {
          if (member.watch_id == id && member.rel == it->first) member.rel = moved.back().first;
        }
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [rel, wd] : moved) dirs.emplace(std::move(rel), wd);
    return true;
  }

  static std::string path_of(const Watch& watch, const std::string& rel) {
    std::string text = watch.root;
    append_component(text, rel);
    return text;
  }

  void deliver(EventKind kind, std::string path) {
    Notification notification;
    notification.kind = kind;
    notification.paths.emplace_back(std::move(path));
    handler_(std::move(notification));
  }

  void deliver(const Notification& base, std::string path) {
    Notification notification = base;
    notification.paths.emplace_back(std::move(path));
    handler_(std::move(notification));
  }

  // Adds the inotify watch for one folder of a watch. The error is the errno.
  std::expected<bool, int> add_dir(int id, Watch& watch, const std::string& rel, bool is_root) {
    if (watch.dirs.contains(rel)) return false;
    std::uint32_t mask = kEvents | IN_ONLYDIR | (is_root ? 0U : std::uint32_t{IN_DONT_FOLLOW});
    int wd = ::inotify_add_watch(fd_, path_of(watch, rel).c_str(), mask);
    if (wd < 0) return std::unexpected(errno);
    watch.dirs.emplace(rel, wd);
    members_[wd].push_back(Member{id, rel});
    return true;
  }

  // For folders that appear while running: true when a new watch was put in place. A folder
  // that is gone again is no error; a watch limit reached is.
  bool add_dir_or_report(int id, Watch& watch, const std::string& rel) {
    auto added = add_dir(id, watch, rel, false);
    if (added) return *added;
    if (added.error() == ENOSPC) {
      report_error(watch_error(ENOSPC).text() + ": " + path_of(watch, rel));
    }
    return false;
  }

  // Walks the tree below `top` (already watched) and watches every folder in it. Report: each
  // entry found is delivered as created. Resync: folders already watched are walked too, to
  // find new ones below them. Returns the errno of a watch limit reached, else 0; folders that
  // vanish or refuse us during the walk are passed over.
  int walk(int id, const std::string& top, Walk mode) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      std::string rel = std::move(pending.back());
      pending.pop_back();
      auto found = watches_.find(id);
      if (found == watches_.end()) return 0;
      Watch& watch = found->second;
      std::string dir_path = path_of(watch, rel);
      DIR* dir = ::opendir(dir_path.c_str());
      if (dir == nullptr) continue;
      while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string sub = child_rel(rel, name);
        if (mode == Walk::Report) {
          deliver(EventKind::Create, path_of(watch, sub));
        }
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat info {};
          std::string full = path_of(watch, sub);
          is_dir = ::lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (!is_dir) continue;
        auto added = add_dir(id, watch, sub, false);
        if (!added) {
          if (added.error() == ENOSPC) {
            ::closedir(dir);
            return ENOSPC;
          }
          continue;
        }
        if (*added || mode == Walk::Resync) pending.push_back(std::move(sub));
      }
      ::closedir(dir);
    }
    return 0;
  }

  void on_overflow() {
    // Changes were lost. First make sure every folder that came in unseen is watched from now
    // on, then say so once per watched root.
    std::vector<int> recursive;
    for (const auto& [id, watch] : watches_) {
      if (watch.recursive) recursive.push_back(id);
    }
    for (int id : recursive) {
      if (walk(id, "", Walk::Resync) == ENOSPC) {
        auto found = watches_.find(id);
        if (found != watches_.end()) {
          report_error(watch_error(ENOSPC).text() + ": " + found->second.root);
        }
      }
    }
    for (const auto& [id, watch] : watches_) {
      deliver(EventKind::Other, watch.is_file ? watch.file_path : watch.root);
    }
  }

  void remove_member(int wd, int id, const std::string& rel) {
    auto found = members_.find(wd);
    if (found == members_.end()) return;
    std::erase_if(found->second,
                  [&](const Member& member) { return member.watch_id == id && member.rel == rel; });
    if (found->second.empty()) {
      members_.erase(found);
      ::inotify_rm_watch(fd_, wd);
    }
  }

  void drop_subtree(int id, const std::string& top) {
    auto found = watches_.find(id);
    if (found == watches_.end()) return;
    auto& dirs = found->second.dirs;
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (is_under(it->first, top)) {
        remove_member(it->second, id, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void end_watch(int id) {
    auto found = watches_.find(id);
    if (found == watches_.end()) return;
    for (const auto& [rel, wd] : found->second.dirs) remove_member(wd, id, rel);
    watches_.erase(found);
  }

  int fd_;
  WatcherHandler handler_;
  int next_id_ = 1;
  std::map<int, Watch> watches_;  // in request order
  std::vector<PendingMove> moves_;
  std::unordered_map<int, std::vector<Member>> members_;  // watch descriptor -> users
};

}  // namespace

struct Watcher::Impl {
  file_io::UniqueFd inotify;
  file_io::UniqueFd wake_requests;
  file_io::UniqueFd wake_stop;
  std::mutex mutex;
  std::vector<Request> requests;  // guarded by mutex
  bool ended = false;             // guarded by mutex
  std::thread thread;

  void run(WatcherHandler handler, WatcherSettings settings);
};

void Watcher::Impl::run(WatcherHandler handler, WatcherSettings settings) {
  ::pthread_setname_np(::pthread_self(), "inotify-watcher");
  {
    Watches watches(inotify.get(), std::move(handler));
    std::vector<char> storage(64 * 1024);
    char* buffer = storage.data();
    pollfd fds[3] = {
        {inotify.get(), POLLIN, 0}, {wake_requests.get(), POLLIN, 0}, {wake_stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        watches.report_error("watcher stopped: " + AgentError::io(errno).text());
        break;
      }
      if (fds[2].revents != 0) break;
      if ((fds[0].revents & POLLIN) != 0) {
        if (settings.before_read) settings.before_read();
        for (int reads = 0; reads < kReadsPerWake; ++reads) {
          ssize_t got = ::read(inotify.get(), buffer, storage.size());
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          for (ssize_t at = 0; at < got;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            watches.on_event(
                event, std::string_view(name, event.len > 0 ? ::strnlen(name, event.len) : 0));
            at += static_cast<ssize_t>(sizeof event + event.len);
          }
        }
      }
      if ((fds[1].revents & POLLIN) != 0) {
        clear_fd(wake_requests.get());
        std::vector<Request> taken;
        {
          std::lock_guard lock(mutex);
          taken.swap(requests);
        }
        for (auto& request : taken)
          request.answer.set_value(watches.add(request.path, request.recursive));
      }
    }
    // Closing the descriptor cancels every watch at once.
    (void)inotify.close();
  }  // the handler, and what it holds, ends here, on the watcher's thread
  std::vector<Request> unanswered;
  {
    std::lock_guard lock(mutex);
    ended = true;
    unanswered.swap(requests);
  }
  for (auto& request : unanswered) {
    request.answer.set_value(std::unexpected(AgentError::message("the watcher has stopped")));
  }
}

Result<Watcher> Watcher::create(WatcherHandler handler, WatcherSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->inotify = file_io::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify.valid())
    return std::unexpected(AgentError::io(errno).context("inotify_init1"));
  impl->wake_requests = file_io::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  impl->wake_stop = file_io::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake_requests.valid() || !impl->wake_stop.valid()) {
    return std::unexpected(AgentError::io(errno).context("eventfd"));
  }
  try {
    Impl* raw = impl.get();
    impl->thread =
        std::thread([raw, handler = std::move(handler), settings = std::move(settings)]() mutable {
          raw->run(std::move(handler), std::move(settings));
        });
  } catch (const std::system_error& error) {
    return std::unexpected(
        AgentError::io(error.code()).context("failed to start the watcher thread"));
  }
  return Watcher(std::move(impl));
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    Watcher old(std::move(impl_));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Watcher::~Watcher() {
  if (!impl_) return;
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> Watcher::watch(const std::filesystem::path& path, bool recursive) {
  std::future<Result<void>> answer;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->ended) return std::unexpected(AgentError::message("the watcher has stopped"));
    Request request{path, recursive, {}};
    answer = request.answer.get_future();
    impl_->requests.push_back(std::move(request));
  }
  signal_fd(impl_->wake_requests.get());
  return answer.get();
}

void Watcher::stop() {
  if (impl_) signal_fd(impl_->wake_stop.get());
}

}  // namespace corvast_edr::monitor
