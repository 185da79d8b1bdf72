#pragma once
// The inotify watch table: which watch descriptor stands for which folder of which requested
// watch, and how the records that inotify reports become notifications. It scans folders that
// appear, crawls the tree again after the system's queue overflowed, pairs the two halves of
// a folder's move, follows a file entry's own file, and watches the folder above each root so
// that whatever appears at a configured path later is watched from then on.
// Used by one thread at a time; it never reads the inotify descriptor itself.

#include <sys/types.h>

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
#include "platform/handle_posix.hpp"

namespace corvast_edr::monitor {

// One inotify record, its name without the padding.
struct RawEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string_view name;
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
  // What a watch descriptor is to one watch: one of its folders, the file a file entry names,
  // or the folder that holds its root.
  enum class Role { Dir, File, Anchor };
  struct Member {
    int watch_id = 0;
    Role role = Role::Dir;
    std::string rel;  // Dir: folder below the watch's root; empty for the root
  };
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Watch {
    std::string entry;  // the configured text, made absolute
    bool recursive = false;
    // The folder watched: the entry, or the folder that holds a file entry.
    std::string root;  // absolute text, the base of every notification path
    bool is_file = false;
    std::string file_name;
    bool dormant = false;  // nothing is at the configured place now
    platform::UniqueFd root_fd;
    Identity root_id;
    int file_wd = -1;  // the file entry's own file
    Identity file_id;
    int anchor_wd = -1;  // the folder that holds the root
    std::string anchor;
    std::string anchor_name;
    std::unordered_map<std::string, int> dirs;  // rel -> watch descriptor
    // Entries that a scan reported as created, until their own record comes.
    std::unordered_set<std::string> reported;
  };
  struct PendingMove {
    int watch_id = 0;
    std::uint32_t cookie = 0;
    std::string rel;
  };
  // A record of a file entry's folder that its own file's watch will repeat next.
  struct Twin {
    int watch_id = 0;
    std::uint32_t mask = 0;
  };
  enum class Walk { Quiet, Report, Resync };

  void on_change(const RawEvent& event, const std::vector<Member>& members, const Deliver& deliver);
  void on_member(const RawEvent& event, const Notification& base, const Member& member,
                 const Deliver& deliver);
  void on_file_entry(const RawEvent& event, const Notification& base, int id, Watch& watch,
                     const Deliver& deliver);
  void on_own_file(const RawEvent& event, int id, Watch& watch, const std::vector<Twin>& twins,
                   const Deliver& deliver);
  void on_anchor(const RawEvent& event, int id, Watch& watch, const Deliver& deliver);
  void on_folder_change(const RawEvent& event, const Member& member, Watch& watch,
                        const Notification& base, const Deliver& deliver);
  void on_self(const RawEvent& event, const std::vector<Member>& members, const Deliver& deliver);
  void on_overflow(const Deliver& deliver);
  // False when the record is one that a scan has already reported.
  static bool passes(Watch& watch, const std::string& rel, std::uint32_t mask);

  // Sets the watch up on whatever is at its configured place now; with `deliver`, what it
  // finds there is reported as created.
  Result<void> set_up(int id, Watch& watch, const Deliver* deliver);
  void replace(int id, Watch& watch, const Deliver& deliver);
  void go_dormant(int id, Watch& watch);
  void watch_own_file(int id, Watch& watch);
  void release_own_file(int id, Watch& watch);
  void set_anchor(int id, Watch& watch);
  // Whether the configured place still holds the folder, or the file, that is watched.
  static bool root_in_place(const Watch& watch);
  static bool file_in_place(const Watch& watch);

  std::expected<bool, int> add_dir(int id, Watch& watch, const std::string& rel, int dir_fd);
  // The folder `rel`, opened beneath the root and watched; an invalid descriptor when it was
  // watched already or could not be (a limit reached is said through `deliver`).
  platform::UniqueFd add_dir_or_report(int id, Watch& watch, const std::string& rel,
                                       const Deliver& deliver);
  int walk(int id, const std::string& top, platform::UniqueFd top_fd, Walk mode,
           const Deliver* deliver);
  void walk_or_report(int id, const std::string& top, platform::UniqueFd top_fd, Walk mode,
                      const Deliver& deliver);
  bool take_move(int id, std::uint32_t cookie, const std::string& to);
  void flush_moves();
  void add_member(int wd, Member member);
  void remove_member(int wd, int id, Role role, const std::string& rel);
  void drop_subtree(int id, const std::string& top);
  void end_watch(int id);
  bool holds(int id, const std::string& rel, int wd) const;

  int fd_;
  int next_id_ = 1;
  std::map<int, Watch> watches_;  // in request order
  std::vector<PendingMove> moves_;
  std::vector<Twin> twins_;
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
