#pragma once
// The inotify watch table: which watch descriptor stands for which folder of which requested
// watch, and how the records that inotify reports become notifications. It scans folders that
// appear, crawls the tree again after the system's queue overflowed, pairs the two halves of
// a folder's move and keeps the attributes that tell a last-access change from the others.
// Used by one thread at a time; it never reads the inotify descriptor itself.

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "monitor/watcher.hpp"

namespace corvast_edr::monitor {

// One inotify record, its name without the padding.
struct RawEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string_view name;
};

// What tells a change of the last-access time alone from the others.
struct Attributes {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Attributes&) const = default;
};

// Calls `each` with every record of what one read of an inotify descriptor returned.
template <class Each>
void for_each_event(const std::vector<char>& bytes, Each&& each);

class WatchTable {
 public:
  explicit WatchTable(int inotify_fd) : fd_(inotify_fd) {}

  // A watch of its own for `requested`, its folders watched when this returns.
  Result<void> add(const std::filesystem::path& requested, bool recursive);

  // Brings the table up to date with one record and hands on what it means, in order.
  void on_event(const RawEvent& event, const Deliver& deliver);

 private:
  struct Member {
    int watch_id = 0;
    std::string rel;  // folder below the watch's root; empty for the root
  };
  struct Watch {
    std::string root;  // absolute text, the base of every notification path
    bool recursive = false;
    bool is_file = false;
    std::string file_path;
    std::string file_name;
    std::unordered_map<std::string, int> dirs;  // rel -> watch descriptor
    // Entries that a scan reported as created, until their own record comes.
    std::unordered_set<std::string> reported;
    std::unordered_map<std::string, Attributes> attributes;  // rel -> last seen
  };
  struct PendingMove {
    int watch_id = 0;
    std::uint32_t cookie = 0;
    std::string rel;
  };
  enum class Walk { Quiet, Report, Resync };

  void on_change(const RawEvent& event, const std::vector<Member>& members, const Deliver& deliver);
  void on_folder_change(const RawEvent& event, const Member& member, Watch& watch,
                        const Notification& base, const Deliver& deliver);
  void on_self(const RawEvent& event, const std::vector<Member>& members);
  void on_overflow(const Deliver& deliver);
  // False when the record is one that a scan has already reported or that only touched the
  // last-access time.
  bool passes(Watch& watch, const std::string& rel, std::uint32_t mask);

  std::expected<bool, int> add_dir(int id, Watch& watch, const std::string& rel, bool is_root);
  bool add_dir_or_report(int id, Watch& watch, const std::string& rel, const Deliver& deliver);
  int walk(int id, const std::string& top, Walk mode, const Deliver* deliver);
  void list_entries(Watch& watch);
  bool take_move(int id, std::uint32_t cookie, const std::string& to);
  void flush_moves();
  void remove_member(int wd, int id, const std::string& rel);
  void drop_subtree(int id, const std::string& top);
  void end_watch(int id);
  bool holds(int id, const std::string& rel, int wd) const;

  int fd_;
  int next_id_ = 1;
  std::map<int, Watch> watches_;  // in request order
  std::vector<PendingMove> moves_;
  std::unordered_map<int, std::vector<Member>> members_;  // watch descriptor -> users
};

template <class Each>
void for_each_event(const std::vector<char>& bytes, Each&& each) {
  constexpr std::size_t header = sizeof(int) + 3 * sizeof(std::uint32_t);
  for (std::size_t at = 0; at + header <= bytes.size();) {
    RawEvent event;
    std::uint32_t len = 0;
    std::memcpy(&event.wd, bytes.data() + at, sizeof event.wd);
    std::memcpy(&event.mask, bytes.data() + at + 4, sizeof event.mask);
    std::memcpy(&event.cookie, bytes.data() + at + 8, sizeof event.cookie);
    std::memcpy(&len, bytes.data() + at + 12, sizeof len);
    if (at + header + len > bytes.size()) return;
    const char* name = bytes.data() + at + header;
    event.name = std::string_view(name, len > 0 ? ::strnlen(name, len) : 0);
    each(event);
    at += header + len;
  }
}

}  // namespace corvast_edr::monitor
