// The protected-path monitor loop: one watcher and one channel per call, records handed to the
// caller's callback on the caller's thread.

#include <chrono>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "corvast_edr/diagnostics.hpp"
#include "monitor/channel.hpp"
#include "monitor/loop.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "utf8.hpp"

namespace corvast_edr::monitor {

namespace {

constexpr std::string_view kTarget = "corvast_edr::monitor";
constexpr auto kWait = std::chrono::seconds(1);

void note(diagnostics::Level level, std::string message,
          std::vector<std::pair<std::string, std::string>> fields) {
  diagnostics::record(
      diagnostics::Record{level, std::string(kTarget), std::move(message), std::move(fields)});
}

std::string display(const std::string& entry) {
  return platform::path_text(platform::from_text(entry));
}

bool metadata_readable(const std::string& entry) {
  // A NUL would end the text early and name another path.
  if (entry.find('\0') != std::string::npos) return false;
  const auto present = platform::exists(platform::from_text(entry));
  return present && *present;
}

bool is_folder(const std::string& entry) { return platform::is_folder(platform::from_text(entry)); }

// With batches of one notification each, the flag is looked at between any two notifications.
OnFileEvents one_at_a_time(OnFileEvent callback) {
  return [callback = std::move(callback)](std::span<telemetry::EventData> records) {
    if (!callback) return;
    for (auto& record : records) callback(std::move(record));
  };
}

// Either system's: a backslash on POSIX only lets a path be looked at more closely.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The loop's own event log: a change that is one of its appends is left out.
class OwnLog {
 public:
  OwnLog(std::filesystem::path log, std::unordered_set<std::string> file_entries)
      : log_(std::move(log)),
        name_(platform::path_text(log_.filename())),
        file_entries_(std::move(file_entries)) {}

  bool is_append(const Notification& notification) const {
    if (log_.empty() || notification.kind != EventKind::Modify ||
        notification.modify == ModifyKind::Name || notification.modify == ModifyKind::Metadata ||
        notification.paths.size() != 1) {
      return false;
    }
    const std::string& path = notification.paths.front();
    // Only a path that ends in the log's name, or a file entry (another name of the same file
    // is possible), is looked at more closely.
    bool candidate = (path.size() > name_.size() && path.ends_with(name_) &&
                      is_separator(path[path.size() - name_.size() - 1])) ||
                     (!file_entries_.empty() && file_entries_.contains(path));
    return candidate && platform::same_file(platform::from_text(path), log_);
  }

 private:
  std::filesystem::path log_;
  std::string name_;
  std::unordered_set<std::string> file_entries_;
};

}  // namespace

std::string_view label_for(const Notification& notification) {
  switch (notification.kind) {
    case EventKind::Create: return "created";
    case EventKind::Modify: return notification.modify == ModifyKind::Name ? "renamed" : "modified";
    case EventKind::Remove: return "deleted";
    case EventKind::Any:
    case EventKind::Access:
    case EventKind::Other: break;
  }
  return "changed";
}

void run_passes(Receiver<WatcherItem>& receiver, const std::shared_ptr<std::atomic<bool>>& flag,
                const OnFileEvents& callback, const Translate& translate, std::size_t batch_limit,
                const Wait& wait) {
  auto stopped = [&flag] { return flag && flag->load(std::memory_order_relaxed); };
  bool stopping = false;
  std::vector<telemetry::EventData> batch;
  // The flag is looked at again just before a batch goes out: a stop that came while it was
  // made hands none of it on.
  auto hand_on = [&] {
    if (batch.empty()) return;
    if (!stopping && !(stopping = stopped()) && callback) callback(std::span(batch));
    batch.clear();
  };
  // One notification or watcher error; the flag is looked at again before each, so that a stop
  // that came during the wait, or during a batch, ends the handing on at once.
  Deliver handle = [&](WatcherItem item) {
    if (stopping || (stopping = stopped())) return;
    if (auto* error = std::get_if<WatcherError>(&item)) {
      note(diagnostics::Level::Warn, "watcher error", {{"error", error->text}});
      return;
    }
    const auto* notification = std::get_if<Notification>(&item);
    if (notification == nullptr) return;
    std::string_view label = label_for(*notification);
    for (const auto& path : notification->paths) {
      batch.push_back(telemetry::EventData::file_access(utf8::lossy(path), label));
    }
    if (batch.size() >= batch_limit) hand_on();
  };
  while (!stopping && !stopped()) {
    // Wait only with nothing held; with records held, take what is ready and else hand on.
    auto item = !batch.empty() ? receiver.try_recv()
                : wait         ? wait(kWait)
                               : receiver.recv_for(kWait);
    if (!item) {
      hand_on();
      if (item.error() == RecvError::Timeout) continue;
      break;  // every sender is gone
    }
    if (auto* raw = std::get_if<RawEvents>(&*item)) {
      if (translate) translate(*raw, handle);
    } else {
      handle(std::move(*item));
    }
  }
}

void run_passes(Receiver<WatcherItem>& receiver, const std::shared_ptr<std::atomic<bool>>& flag,
                const OnFileEvent& callback, const Translate& translate) {
  run_passes(receiver, flag, one_at_a_time(callback), translate, 1);
}

Result<void> watch_paths_with(const std::vector<std::string>& paths,
                              std::shared_ptr<std::atomic<bool>> stop_flag,
                              OnFileEvents on_file_events, WatcherSettings settings,
                              std::size_t batch_limit, const std::filesystem::path& own_log_path) {
  // Declared so that leaving, on every way out, releases the watcher, then the receiving
  // side, then the callback, then the flag.
  auto flag = std::move(stop_flag);
  auto callback = std::move(on_file_events);
  auto [sender, receiver] = make_channel<WatcherItem>();

  auto created =
      Watcher::create([tx = std::move(sender)](WatcherItem item) { tx.send(std::move(item)); },
                      std::move(settings));
  if (!created) {
    return std::unexpected(std::move(created.error()).context("failed to create file watcher"));
  }
  Watcher watcher = std::move(*created);

  bool any_watched = false;
  std::unordered_set<std::string> file_entries;
  for (const auto& entry : paths) {
    if (!metadata_readable(entry)) {
      note(diagnostics::Level::Warn, "protected path does not exist, skipping",
           {{"path", display(entry)}});
      continue;
    }
    bool recursive = is_folder(entry);
    if (!recursive) file_entries.insert(entry);
    if (auto watched = watcher.watch(platform::from_text(entry), recursive); watched) {
      any_watched = true;
      note(diagnostics::Level::Info, "watching protected path", {{"path", display(entry)}});
    } else {
      note(diagnostics::Level::Warn, "failed to watch path",
           {{"path", display(entry)}, {"error", watched.error().text()}});
    }
  }
  if (!any_watched) {
    watcher.stop();
    return std::unexpected(AgentError::message(
        "no protected paths could be watched (check that they exist and are accessible)"));
  }

  const OwnLog own_log(own_log_path, std::move(file_entries));
  run_passes(
      receiver, flag, callback,
      [&watcher, &own_log](const RawEvents& raw, const Deliver& deliver) {
        watcher.translate(raw, [&](WatcherItem item) {
          const auto* notification = std::get_if<Notification>(&item);
          if (notification == nullptr || !own_log.is_append(*notification))
            deliver(std::move(item));
        });
      },
      batch_limit,
      [&](std::chrono::milliseconds timeout) { return watcher.wait(receiver, timeout); });
  watcher.stop();
  return {};
}

Result<void> watch_paths_with(const std::vector<std::string>& paths,
                              std::shared_ptr<std::atomic<bool>> stop_flag,
                              OnFileEvent on_file_event, WatcherSettings settings) {
  return watch_paths_with(paths, std::move(stop_flag), one_at_a_time(std::move(on_file_event)),
                          std::move(settings), 1);
}

Result<void> watch_paths_stoppable(const std::vector<std::string>& paths,
                                   std::shared_ptr<std::atomic<bool>> stop_flag,
                                   OnFileEvent on_file_event) {
  return watch_paths_with(paths, std::move(stop_flag), std::move(on_file_event), {});
}

Result<void> watch_paths_batched(const std::vector<std::string>& paths,
                                 std::shared_ptr<std::atomic<bool>> stop_flag,
                                 OnFileEvents on_file_events,
                                 const std::filesystem::path& own_log) {
  return watch_paths_with(paths, std::move(stop_flag), std::move(on_file_events), {}, kBatchLimit,
                          own_log);
}

}  // namespace corvast_edr::monitor
