#pragma once
// A watcher on real ReadDirectoryChangesW whose raw reads are translated on the test's thread,
// as the loop would, for the tests of the Windows watcher.

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitor/watcher.hpp"
#include "platform/platform.hpp"

namespace corvast_edr::monitor::testing {

// Every raw read is kept, and translated when the test asks what was seen.
class Collector {
 public:
  explicit Collector(WatcherSettings settings = {}) {
    auto created = Watcher::create(
        [this](WatcherItem item) {
          std::lock_guard lock(mutex_);
          raw_.push_back(std::move(item));
        },
        std::move(settings));
    if (!created) throw std::runtime_error(created.error().text());
    watcher_.emplace(std::move(*created));
  }
  Watcher& watcher() { return *watcher_; }

  // Every notification so far.
  std::vector<Notification> notifications() {
    std::vector<WatcherItem> items;
    {
      std::lock_guard lock(mutex_);
      items.swap(raw_);
    }
    for (const auto& item : items) {
      if (const auto* raw = std::get_if<RawEvents>(&item)) {
        watcher_->translate(*raw, [&](WatcherItem out) {
          if (auto* n = std::get_if<Notification>(&out)) seen_.push_back(*n);
        });
      }
    }
    return seen_;
  }
  bool saw(EventKind kind, const std::string& path) {
    const auto all = notifications();
    return std::any_of(all.begin(), all.end(), [&](const Notification& n) {
      return n.kind == kind && n.paths == std::vector<std::string>{path};
    });
  }
  bool saw_path_below(const std::string& prefix) {
    const auto all = notifications();
    return std::any_of(all.begin(), all.end(),
                       [&](const Notification& n) { return n.paths.at(0).starts_with(prefix); });
  }

 private:
  std::mutex mutex_;
  std::vector<WatcherItem> raw_;
  std::vector<Notification> seen_;
  std::optional<Watcher> watcher_;
};

inline std::string text(const std::filesystem::path& path) { return platform::path_text(path); }

}  // namespace corvast_edr::monitor::testing
