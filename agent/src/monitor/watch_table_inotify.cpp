// The watch table: records and the bookkeeping of folders that come, go and move. Setting a
// watch up on its configured place is in watch_roots_inotify.cpp, the scans and crawls in
// watch_scan_inotify.cpp.

#include "monitor/watch_table_inotify.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>

#include "monitor/watch_text_inotify.hpp"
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
  int id = next_id_++;
  Watch watch;
  watch.entry = std::move(absolute);
  watch.recursive = recursive;
  auto& entry = watches_.emplace(id, std::move(watch)).first->second;
  if (auto ready = set_up(id, entry, nullptr); !ready) {
    end_watch(id);
    return ready;
  }
  return {};
}

void WatchTable::on_event(const RawEvent& event, const Deliver& deliver) {
  // A folder's move away is known for sure only when the next record is not its arrival.
  if ((event.mask & IN_MOVED_TO) == 0) flush_moves();
  // Only the record right after a file entry's folder's one can be its twin.
  std::vector<Twin> twins;
  if (!twins_.empty()) twins.swap(twins_);
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    on_overflow(deliver);
    return;
  }
  auto found = members_.find(event.wd);
  if (found == members_.end()) return;
  bool is_dir = (event.mask & IN_ISDIR) != 0;
  bool self = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
  bool plain = std::ranges::all_of(found->second,
                                   [](const Member& member) { return member.role == Role::Dir; });
  // Changes of a watched folder itself are reported, if at all, by its parent.
  if (plain && !self && event.name.empty()) return;
  if (plain && !is_dir && !self) {
    // The common case, a change to a file: nothing in the tables changes, so no copy.
    on_change(event, found->second, deliver);
    return;
  }
  // Copied: handling a member may change the table.
  std::vector<Member> members = found->second;
  if (self) {
    on_self(event, members, deliver);
    return;
  }
  Notification base;
  bool known = kind_of(event.mask, base);
  for (const auto& member : members) {
    auto watch = watches_.find(member.watch_id);
    if (watch == watches_.end()) continue;
    if (member.role == Role::File) {
      on_own_file(event, member.watch_id, watch->second, twins, deliver);
    } else if (member.role == Role::Anchor) {
      on_anchor(event, member.watch_id, watch->second, deliver);
    } else if (known && !event.name.empty()) {
      on_member(event, base, member, deliver);
    }
  }
  if ((event.mask & IN_MOVED_TO) != 0) flush_moves();
}

void WatchTable::on_self(const RawEvent& event, const std::vector<Member>& members,
                         const Deliver& deliver) {
  if ((event.mask & IN_IGNORED) != 0) {
    members_.erase(event.wd);
    for (const auto& member : members) {
      auto found = watches_.find(member.watch_id);
      if (found == watches_.end()) continue;
      Watch& watch = found->second;
      if (member.role == Role::File) {
        if (watch.file_wd == event.wd) watch.file_wd = -1;
      } else if (member.role == Role::Anchor) {
        if (watch.anchor_wd == event.wd) watch.anchor_wd = -1;
      } else if (member.rel.empty()) {
        go_dormant(member.watch_id, watch);
      } else {
        auto dir = watch.dirs.find(member.rel);
        if (dir != watch.dirs.end() && dir->second == event.wd) watch.dirs.erase(dir);
      }
    }
    return;
  }
  for (const auto& member : members) {
    auto found = watches_.find(member.watch_id);
    if (found == watches_.end()) continue;
    Watch& watch = found->second;
    if (member.role == Role::File) continue;  // its folder tells what became of its name
    if (member.role == Role::Anchor) {
      // The folder above the root went elsewhere: it no longer holds the configured place.
      if ((event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
        remove_member(event.wd, member.watch_id, Role::Anchor, {});
        watch.anchor_wd = -1;
      }
      continue;
    }
    if ((event.mask & IN_MOVE_SELF) != 0) {
      // A root moved away is followed, under its configured text, until something is at the
      // configured place again; a sub-folder's move is handled through its parent's records.
      if (member.rel.empty()) {
        Notification renamed{EventKind::Modify, ModifyKind::Name, RenameMode::Any, {}};
        deliver(with_path(renamed, watch.is_file ? watch.entry : watch.root));
      }
      continue;
    }
    if (member.rel.empty()) {
      go_dormant(member.watch_id, watch);
    } else if (holds(member.watch_id, member.rel, event.wd)) {
      drop_subtree(member.watch_id, member.rel);
    }
  }
}

void WatchTable::on_change(const RawEvent& event, const std::vector<Member>& members,
                           const Deliver& deliver) {
  Notification base;
  if (!kind_of(event.mask, base)) return;
  for (const auto& member : members) on_member(event, base, member, deliver);
}

void WatchTable::on_member(const RawEvent& event, const Notification& base, const Member& member,
                           const Deliver& deliver) {
  auto found = watches_.find(member.watch_id);
  if (found == watches_.end()) return;
  Watch& watch = found->second;
  if (watch.is_file) {
    if (event.name == watch.file_name) {
      on_file_entry(event, base, member.watch_id, watch, deliver);
    }
    return;
  }
  if ((event.mask & IN_ISDIR) != 0 && watch.recursive) {
    on_folder_change(event, member, watch, base, deliver);
    return;
  }
  std::string rel = child_rel(member.rel, event.name);
  if (!passes(watch, rel, event.mask)) return;
  deliver(with_path(base, path_of(watch.root, rel)));
}

void WatchTable::on_file_entry(const RawEvent& event, const Notification& base, int id,
                               Watch& watch, const Deliver& deliver) {
  if (!passes(watch, watch.file_name, event.mask)) return;
  const std::uint32_t content = event.mask & (IN_MODIFY | IN_ATTRIB);
  if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    // A folder now stands where the file was: watched as the folder it is.
    deliver(with_path(base, watch.entry));
    replace(id, watch, deliver);
    return;
  }
  if (content != 0) {
    // Through its name: the file's own watch repeats it next, and that adds nothing.
    if (watch.file_wd >= 0) twins_.push_back(Twin{id, content});
  } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    // The new file's own watch goes in before its record goes out.
    watch_own_file(id, watch);
  } else {
    release_own_file(id, watch);
  }
  deliver(with_path(base, watch.entry));
}

void WatchTable::on_own_file(const RawEvent& event, int id, Watch& watch,
                             const std::vector<Twin>& twins, const Deliver& deliver) {
  const std::uint32_t content = event.mask & (IN_MODIFY | IN_ATTRIB);
  if (content == 0 || watch.file_wd != event.wd) return;
  if (std::ranges::any_of(
          twins, [&](const Twin& twin) { return twin.watch_id == id && twin.mask == content; })) {
    return;
  }
  // A link count that fell as the name went, or as another file took it: its folder tells.
  if ((content & IN_ATTRIB) != 0 && !file_in_place(watch)) return;
  Notification base;
  kind_of(content, base);
  deliver(with_path(base, watch.entry));
}

void WatchTable::on_anchor(const RawEvent& event, int id, Watch& watch, const Deliver& deliver) {
  if ((event.mask & (IN_CREATE | IN_MOVED_TO)) == 0 || event.name != watch.anchor_name) return;
  // The root that was moved away and has come back is the one watched already.
  if (!watch.dormant && root_in_place(watch)) return;
  replace(id, watch, deliver);
}

void WatchTable::on_folder_change(const RawEvent& event, const Member& member, Watch& watch,
                                  const Notification& base, const Deliver& deliver) {
  std::string rel = child_rel(member.rel, event.name);
  bool fresh_record = passes(watch, rel, event.mask);
  std::string path = path_of(watch.root, rel);
  if ((event.mask & IN_CREATE) != 0) {
    // The watch goes in first; what was made inside the new folder before it took hold is
    // then reported by the scan.
    auto fresh = add_dir_or_report(member.watch_id, watch, rel, deliver);
    if (fresh_record) deliver(with_path(base, std::move(path)));
    if (fresh.valid())
      walk_or_report(member.watch_id, rel, std::move(fresh), Walk::Report, deliver);
  } else if ((event.mask & IN_MOVED_TO) != 0) {
    // A folder renamed inside the tree keeps its watches under the new name; one moved in from
    // outside is watched afresh. Either way before its record goes out.
    if (!take_move(member.watch_id, event.cookie, rel)) {
      if (auto fresh = add_dir_or_report(member.watch_id, watch, rel, deliver); fresh.valid()) {
        walk_or_report(member.watch_id, rel, std::move(fresh), Walk::Quiet, deliver);
      }
    }
    if (fresh_record) deliver(with_path(base, std::move(path)));
  } else if ((event.mask & IN_MOVED_FROM) != 0) {
    deliver(with_path(base, std::move(path)));
    moves_.push_back(PendingMove{member.watch_id, event.cookie, rel});
  } else if ((event.mask & IN_ATTRIB) != 0) {
    deliver(with_path(base, std::move(path)));
    // A folder that could not be watched may have just been opened to us.
    if (!watch.dirs.contains(rel)) {
      if (auto fresh = add_dir_or_report(member.watch_id, watch, rel, deliver); fresh.valid()) {
        walk_or_report(member.watch_id, rel, std::move(fresh), Walk::Report, deliver);
      }
    }
  } else {
    deliver(with_path(base, std::move(path)));
    if ((event.mask & IN_DELETE) != 0) drop_subtree(member.watch_id, rel);
  }
}

bool WatchTable::passes(Watch& watch, const std::string& rel, std::uint32_t mask) {
  if (watch.reported.empty()) return true;
  auto seen = watch.reported.find(rel);
  if (seen == watch.reported.end()) return true;
  watch.reported.erase(seen);
  // The scan already told of this entry's creation; any other change is news.
  return (mask & (IN_CREATE | IN_MOVED_TO)) == 0;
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
        if (member.watch_id == id && member.role == Role::Dir && member.rel == it->first) {
          member.rel = moved.back().first;
        }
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

void WatchTable::add_member(int wd, Member member) { members_[wd].push_back(std::move(member)); }

void WatchTable::remove_member(int wd, int id, Role role, const std::string& rel) {
  auto found = members_.find(wd);
  if (found == members_.end()) return;
  std::erase_if(found->second, [&](const Member& member) {
    return member.watch_id == id && member.role == role && member.rel == rel;
  });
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
      remove_member(it->second, id, Role::Dir, it->first);
      it = dirs.erase(it);
    } else {
      ++it;
    }
  }
}

void WatchTable::end_watch(int id) {
  auto found = watches_.find(id);
  if (found == watches_.end()) return;
  go_dormant(id, found->second);
  if (found->second.anchor_wd >= 0) remove_member(found->second.anchor_wd, id, Role::Anchor, {});
  watches_.erase(found);
}

}  // namespace corvast_edr::monitor
