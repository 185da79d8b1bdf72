// Watches the folders named on the command line with the real monitor loop and appends every
// record to events.jsonl in --data-dir, as the program does, until SIGINT or SIGTERM. Diagnostic
// records go to standard error, one line each, so a script can see when the watches are in place.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvast_edr/corvast_edr.hpp"
#include "corvast_edr/diagnostics.hpp"

namespace {

std::atomic<bool>* stop_requested = nullptr;

extern "C" void on_signal(int) {
  if (stop_requested != nullptr) stop_requested->store(true);
}

int usage() {
  std::fputs("usage: monitor_watch --data-dir DIR FOLDER...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path data_dir;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      paths.push_back(std::move(arg));
    }
  }
  if (data_dir.empty() || paths.empty()) return usage();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  stop_requested = flag.get();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  corvast_edr::diagnostics::set_sink([](const corvast_edr::diagnostics::Record& record) {
    std::string line = record.level == corvast_edr::diagnostics::Level::Warn ? "WARN " : "INFO ";
    line += record.message;
    for (const auto& [key, value] : record.fields) line += " " + key + "=" + value;
    line += '\n';
    std::fputs(line.c_str(), stderr);
  });

  // The program's own road to the log, less the page: the records that are ready together as
  // their lines, in one append.
  auto result = corvast_edr::monitor::watch_paths_batched(
      paths, flag,
      [&data_dir](std::span<corvast_edr::telemetry::EventData> events) {
        corvast_edr::emit_lines(data_dir, corvast_edr::telemetry::to_json_lines(events));
      },
      corvast_edr::config::log_path(data_dir));
  if (!result) {
    std::fprintf(stderr, "monitor loop exited with error: %s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
