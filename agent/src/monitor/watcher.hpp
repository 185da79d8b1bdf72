#pragma once
// The file-system change watcher behind the monitor loop. Its own thread only reads what the
// system reports and hands it on, raw, through the handler; whoever takes it turns it into
// notifications with translate(). The thread's start, the moves and the end are watcher.cpp's;
// each system's file (watcher_inotify.cpp, watcher_windows.cpp) gives the state, the thread's body
// and stop().

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "corvast_edr/error.hpp"
#include "monitor/channel.hpp"

namespace corvast_edr::monitor {

enum class EventKind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name };
enum class RenameMode { Any, From, To, Both, Other };

struct Notification {
  EventKind kind = EventKind::Any;
  ModifyKind modify = ModifyKind::Any;  // meaningful for EventKind::Modify
  RenameMode rename = RenameMode::Any;  // meaningful for ModifyKind::Name
  std::vector<std::string> paths;       // native path text (bytes, not necessarily UTF-8)

  bool operator==(const Notification&) const = default;
};

struct WatcherError {
  std::string text;
};

// What the watcher's thread read, in the system's own compact form, not yet looked at.
struct RawEvents {
  std::vector<char> bytes;
};

using WatcherItem = std::variant<Notification, WatcherError, RawEvents>;
// Called on the watcher's thread with RawEvents; it should hand them on and return quickly.
using WatcherHandler = std::function<void(WatcherItem)>;
// Takes the notifications and watcher errors that translate() makes.
using Deliver = std::function<void(WatcherItem)>;

struct WatcherSettings {
  // Called on the thread that reads each time changes are ready, before they are read. Only
  // tests set it, to hold the thread back and let the system's queue overflow.
  std::function<void()> before_read;
  // Asked on the thread before each wait for the system; when it answers true, that wait fails
  // as a broken completion port would. Only tests set it, to take the thread's error path; the
  // inotify build has none and ignores it.
  std::function<bool()> fail_wait = {};
  // Called on the loop's thread in wait(): `loop_waits` just before it waits, with nothing
  // taken, and `loop_woken` when it has woken to changes, before it takes or reads anything.
  // Only tests set them, to hold the loop while the other thread reads.
  std::function<void()> loop_waits = {};
  std::function<void()> loop_woken = {};
  // False takes the path of a system without exclusive wake-ups, where a change wakes both
  // threads. Only tests clear it.
  bool exclusive_wake_ups = true;
};

class Watcher {
 public:
  // Starts the watcher's thread; fails only when the watcher cannot set itself up.
  static Result<Watcher> create(WatcherHandler handler, WatcherSettings settings = {});

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Stops the thread and waits for it.
  ~Watcher();

  // A watch of its own for `path` (a relative one joined to the current folder), in place when
  // this returns. A folder is watched with its whole sub-tree when `recursive`; a file is
  // watched through its parent folder.
  Result<void> watch(const std::filesystem::path& path, bool recursive);

  // Turns what the thread handed on into notifications and errors, in the order of the
  // changes, and hands each to `deliver`. Folders that appear are watched and scanned here.
  void translate(const RawEvents& raw, const Deliver& deliver);

  // For the loop's thread, which takes what the handler hands on from `receiver`: the oldest
  // item there, else waits up to `timeout` for one. Where the system allows, changes that come
  // while it waits are read on the calling thread and returned, never ahead of what was
  // handed on before.
  std::expected<WatcherItem, RecvError> wait(Receiver<WatcherItem>& receiver,
                                             std::chrono::milliseconds timeout);

  // Asks the thread to cancel every watch and end; does not wait. The handler ends with it.
  void stop();

  struct Impl;

 private:
  // Deletes the system's Impl where it is complete.
  struct Release {
    void operator()(Impl* impl) const noexcept;
  };
  using Owned = std::unique_ptr<Impl, Release>;

  // The system's part: its state, set up; and the body of the thread, which ends after stop().
  static Result<Owned> open(WatcherSettings settings);
  static void run(Impl& impl, WatcherHandler handler);

  Watcher(Owned impl, std::thread thread) noexcept;
  Owned impl_;
  std::thread thread_;
};

}  // namespace corvast_edr::monitor
