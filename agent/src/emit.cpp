#include <atomic>

#include "corvast_edr/corvast_edr.hpp"
#include "platform/files.hpp"

namespace corvast_edr {
namespace {

// Set from the first failed append until one succeeds, so that a full disk is said once.
std::atomic<bool> append_failing{false};

void append_failed(const std::filesystem::path& path, const AgentError& error) {
  if (append_failing.exchange(true, std::memory_order_relaxed)) return;
  platform::print_stderr("failed to append to " + config::display(path) + ": " + error.text() +
                         "\n");
}

}  // namespace

void emit(const std::filesystem::path& dir, telemetry::EventData event) {
  std::string line = event.to_json_line();
  line += '\n';
  emit_lines(dir, std::move(line));
}

void emit_lines(const std::filesystem::path& dir, std::string line) {
  if (line.empty()) return;
  if (line.back() != '\n') line += '\n';
  platform::print_stdout(line);

  // One append of the objects and their LFs: lines of concurrent writers never interleave and
  // an LF never comes apart from its object.
  const auto path = config::log_path(dir);
  if (auto appended = platform::append_line(path, std::move(line)); !appended) {
    append_failed(path, appended.error());
    return;
  }
  if (append_failing.load(std::memory_order_relaxed))
    append_failing.store(false, std::memory_order_relaxed);
}

}  // namespace corvast_edr
