#pragma once
// The state shared by the shell's public handles (Shell, Control, AppHandle) and its UI thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "event_service.hpp"
#include "varnek_shell/shell.hpp"

namespace varnek_shell::gtk {
struct Ui;
}

namespace varnek_shell::detail {

struct Core {
  // Fixed once `Shell::create` returns.
  ShellSettings settings;
  AssetTable assets;
  GrantTable grants;
  std::string token;  // secret the injected script proves itself with

  // Shared with other threads; guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool ended = false;                // a run has ended since the last start
  std::uint64_t pending_loads = 0;   // load requests not yet issued on the UI thread
  std::uint64_t requested_load = 0;  // generation of the last issued load
  std::uint64_t started_load = 0;    // generation the current main-frame load belongs to
  std::uint64_t finished_load = 0;   // generation of the last finished main-frame load
  bool loading = false;
  std::string uri;
  std::vector<events::Emission> emits;  // events on their way to the page, in emit order
  bool drain_posted = false;            // a hand-over of `emits` is due on the UI thread
  std::atomic<std::uint64_t> handler_calls{0};
  std::atomic<std::uint64_t> refused_navigations{0};

  // UI thread only: the live window and web view while `run` runs.
  gtk::Ui* ui = nullptr;
};

}  // namespace varnek_shell::detail
