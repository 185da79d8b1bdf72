// The watch table: requests, records and the bookkeeping of folders that come, go and move.
// The scans and crawls are in watch_scan_inotify.cpp.

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "monitor/watch_table.hpp"
#include "monitor/watch_text.hpp"
#include "platform/platform.hpp"

namespace corvast_edr::monitor {

static_assert(sizeof(inotify_event) == sizeof(int) + 3 * sizeof(std::uint32_t),
              "for_each_event reads inotify's own record layout");

Result<void> WatchTable::add(const std::filesystem::path& requested, bool recursive) {
  // A NUL would end the text early and name another path.
  if (requested.native().find('\0') != std::string::npos) {
    return std::unexpected(AgentError::io(ENOENT));
  }
  // The text is kept as written, only made absolute: no normalising, so that what is checked
  // and what is watched is the same path, the symbolic links in it included.
  std::string absolute = requested.native();
  if (requested.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(AgentError::io(ec));
    absolute = platform::join_text(cwd.native(), absolute, platform::PathStyle::Posix);
  }
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) return std::unexpected(AgentError::io(errno));

  int id = next_id_++;
  Watch watch;
  watch.recursive = recursive;
  if (S_ISDIR(info.st_mode)) {
    watch.root = absolute;
  } else {
    std::filesystem::path as_path(absolute);
    watch.is_file = true;
    watch.file_path = absolute;
    watch.file_name = as_path.filename().native();
    watch.root = as_path.parent_path().native();
    watch.recursive = false;
  }
  auto& entry = watches_.emplace(id, std::move(watch)).first->second;
  if (auto added = add_dir(id, entry, "", true); !added) {
    end_watch(id);
    return std::unexpected(watch_error(added.error()));
  }
  if (entry.recursive) {
    if (int failed = walk(id, "", Walk::Quiet, nullptr); failed != 0) {
      end_watch(id);
      return std::unexpected(watch_error(failed));
    }
  } else {
    list_entries(entry);
  }
  return {};
}

void WatchTable::on_event(const RawEvent& event, const Deliver& deliver) {
  // A folder's move away is known for sure only when the next record is not its arrival.
  if ((event.mask & IN_MOVED_TO) == 0) flush_moves();
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    on_overflow(deliver);
    return;
  }
  auto found = members_.find(event.wd);
  if (found == members_.end()) return;
  bool is_dir = (event.mask & IN_ISDIR) != 0;
  bool self = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
  // Changes of a watched folder itself are reported, if at all, by its parent.
  if (!self && event.name.empty()) return;
  if (!is_dir && !self) {
    // The common case, a change to a file: nothing in the tables changes, so no copy.
    on_change(event, found->second, deliver);
    return;
  }
  // Copied: handling a member may change the table.
  std::vector<Member> members = found->second;
  if (self) {
    on_self(event, members);
    return;
  }
  on_change(event, members, deliver);
  if ((event.mask & IN_MOVED_TO) != 0) flush_moves();
}

void WatchTable::on_self(const RawEvent& event, const std::vector<Member>& members) {
  if ((event.mask & IN_IGNORED) != 0) {
    members_.erase(event.wd);
    for (const auto& member : members) {
      auto watch = watches_.find(member.watch_id);
      if (watch == watches_.end()) continue;
      if (member.rel.empty()) {
        end_watch(member.watch_id);
      } else {
        auto dir = watch->second.dirs.find(member.rel);
        if (dir != watch->second.dirs.end() && dir->second == event.wd) {
          watch->second.dirs.erase(dir);
        }
      }
    }
    return;
  }
  // A renamed folder keeps its watch and its configured text; one that is deleted or unmounted
  // ends it without a word. A sub-folder's move is handled through its parent's records.
  if ((event.mask & IN_MOVE_SELF) != 0) return;
  for (const auto& member : members) {
    if (member.rel.empty()) {
      end_watch(member.watch_id);
    } else if (holds(member.watch_id, member.rel, event.wd)) {
      drop_subtree(member.watch_id, member.rel);
    }
  }
}

void WatchTable::on_change(const RawEvent& event, const std::vector<Member>& members,
                           const Deliver& deliver) {
  Notification base;
  if (!kind_of(event.mask, base)) return;
  bool is_dir = (event.mask & IN_ISDIR) != 0;
  for (const auto& member : members) {
    auto found = watches_.find(member.watch_id);
    if (found == watches_.end()) continue;
    Watch& watch = found->second;
    if (watch.is_file) {
      if (event.name == watch.file_name && passes(watch, watch.file_name, event.mask)) {
        deliver(with_path(base, watch.file_path));
      }
      continue;
    }
    if (is_dir && watch.recursive) {
      on_folder_change(event, member, watch, base, deliver);
      continue;
    }
    std::string rel = child_rel(member.rel, event.name);
    if (!passes(watch, rel, event.mask)) continue;
    deliver(with_path(base, path_of(watch.root, rel)));
  }
}

void WatchTable::on_folder_change(const RawEvent& event, const Member& member, Watch& watch,
                                  const Notification& base, const Deliver& deliver) {
  std::string rel = child_rel(member.rel, event.name);
  bool fresh_record = passes(watch, rel, event.mask);
  std::string path = path_of(watch.root, rel);
  if ((event.mask & IN_CREATE) != 0) {
    // The watch goes in first; what was made inside the new folder before it took hold is
    // then reported by the scan.
    bool fresh = add_dir_or_report(member.watch_id, watch, rel, deliver);
    if (fresh_record) deliver(with_path(base, std::move(path)));
    if (fresh) walk(member.watch_id, rel, Walk::Report, &deliver);
  } else if ((event.mask & IN_MOVED_TO) != 0) {
    // A folder renamed inside the tree keeps its watches under the new name; one moved in from
    // outside is watched afresh. Either way before its record goes out.
    if (!take_move(member.watch_id, event.cookie, rel) &&
        add_dir_or_report(member.watch_id, watch, rel, deliver)) {
      walk(member.watch_id, rel, Walk::Quiet, nullptr);
    }
    if (fresh_record) deliver(with_path(base, std::move(path)));
  } else if ((event.mask & IN_MOVED_FROM) != 0) {
    deliver(with_path(base, std::move(path)));
    moves_.push_back(PendingMove{member.watch_id, event.cookie, rel});
  } else if ((event.mask & IN_ATTRIB) != 0) {
    deliver(with_path(base, std::move(path)));
    // A folder that could not be watched may have just been opened to us.
    if (!watch.dirs.contains(rel) && add_dir_or_report(member.watch_id, watch, rel, deliver)) {
      walk(member.watch_id, rel, Walk::Report, &deliver);
    }
  } else {
    deliver(with_path(base, std::move(path)));
    if ((event.mask & IN_DELETE) != 0) drop_subtree(member.watch_id, rel);
  }
}

bool WatchTable::passes(Watch& watch, const std::string& rel, std::uint32_t mask) {
  if (!watch.reported.empty()) {
    if (auto seen = watch.reported.find(rel); seen != watch.reported.end()) {
      watch.reported.erase(seen);
      // The scan already told of this entry's creation; any other change is news.
      if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) return false;
    }
  }
  if ((mask & IN_ATTRIB) != 0 && (mask & IN_ISDIR) == 0) {
    struct stat info {};
    if (::lstat(path_of(watch.root, rel).c_str(), &info) != 0) return true;
    Attributes now = attributes_of(info);
    auto [known, inserted] = watch.attributes.try_emplace(rel, now);
    if (!inserted && known->second == now) return false;  // the last-access time alone
    known->second = now;
    return true;
  }
  if (!watch.attributes.empty() && (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))) {
    watch.attributes.erase(rel);  // another file from here on
  }
  return true;
}

void WatchTable::flush_moves() {
  if (moves_.empty()) return;
  std::vector<PendingMove> moves;
  moves.swap(moves_);
  for (const auto& move : moves) drop_subtree(move.watch_id, move.rel);
}

bool WatchTable::take_move(int id, std::uint32_t cookie, const std::string& to) {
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

bool WatchTable::holds(int id, const std::string& rel, int wd) const {
  auto found = watches_.find(id);
  if (found == watches_.end()) return false;
  auto dir = found->second.dirs.find(rel);
  return dir != found->second.dirs.end() && dir->second == wd;
}

void WatchTable::remove_member(int wd, int id, const std::string& rel) {
  auto found = members_.find(wd);
  if (found == members_.end()) return;
  std::erase_if(found->second,
                [&](const Member& member) { return member.watch_id == id && member.rel == rel; });
  if (found->second.empty()) {
    members_.erase(found);
    ::inotify_rm_watch(fd_, wd);
  }
}

void WatchTable::drop_subtree(int id, const std::string& top) {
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

void WatchTable::end_watch(int id) {
  auto found = watches_.find(id);
  if (found == watches_.end()) return;
  for (const auto& [rel, wd] : found->second.dirs) remove_member(wd, id, rel);
  watches_.erase(found);
}

}  // namespace corvast_edr::monitor
