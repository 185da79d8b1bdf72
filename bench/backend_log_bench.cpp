// Drives get_status and get_recent_events on a data folder, and writes realistic logs for them.
//   backend_log_bench generate DIR BYTES      events.jsonl of about BYTES, and a config.json
//   backend_log_bench status DIR [RUNS]       best and median time of get_status
//   backend_log_bench recent DIR LIMIT [RUNS] best and median time of get_recent_events

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "corvast_edr/config.hpp"
#include "corvast_edr/telemetry.hpp"

namespace {

using corvast_edr::telemetry::EventData;
namespace commands = corvast_edr_gui::commands;

// Prints the accepted forms to standard error and returns 2, which keeps a bad command line apart
// from the 1 that generate returns when it cannot write.
int usage() {
  std::fputs(
      "usage: backend_log_bench generate DIR BYTES | status DIR [RUNS] | "
      "recent DIR LIMIT [RUNS]\n",
      stderr);
  return 2;
}

// Records as a watched home folder produces them: a mix of kinds, paths of varied depth.
int generate(const std::filesystem::path& dir, std::uint64_t bytes) {
  std::filesystem::create_directories(dir);
  corvast_edr::config::Config config;
  config.protected_paths = {"/etc/hosts", "/home/analyst/.ssh", "/home/analyst/projects"};
  // A config that cannot be saved stops the run with exit code 1 before any log is opened.
  if (!config.save(dir)) return 1;

  std::FILE* out = std::fopen(corvast_edr::config::log_path(dir).c_str(), "wb");
  if (!out) return 1;
  // Half of the six kinds are "modified", so half of the records are modifications; i % 6 picks
  // the kind, so record 10 gets "renamed".
  static constexpr std::string_view kinds[] = {"modified", "modified", "created",
                                               "deleted",  "renamed",  "modified"};
  static constexpr std::string_view folders[] = {
      "/home/analyst/.ssh", "/home/analyst/projects/ledger/src",
      "/home/analyst/projects/ledger/src/storage/backends",
      "/home/analyst/projects/web-portal/node_modules/.cache/babel-loader"};
  std::int64_t nanos = 1'767'225'600'000'000'000;  // 2026-01-01
  std::uint64_t written = 0;
  std::string buffer;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    EventData event;
    // Every 97th record, record 0 included, touches /etc/hosts. The rest cycle through the four
    // folders by i % 4 and use one of 5003 names, with .json on every third record, so record 10
    // becomes /home/analyst/projects/ledger/src/storage/backends/file_10.rs.tmp.
    if (i % 97 == 0) {
      event = EventData::file_access("/etc/hosts", kinds[i % 6]);
    } else {
      const auto folder = folders[i % 4];
      event = EventData::file_access(std::string(folder) + "/file_" + std::to_string(i % 5003) +
                                         (i % 3 == 0 ? ".json" : ".rs.tmp"),
                                     kinds[i % 6]);
    }
    // Timestamps always rise: each record is at least 1 ms after the one before, plus i % 7919
    // steps of 1013 ns. Record 3 moves the clock by 1 000 000 + 3 × 1013 = 1 003 039 ns.
    nanos += 1'000'000 + static_cast<std::int64_t>(i % 7919) * 1'013;
    event.timestamp = corvast_edr::telemetry::format_timestamp(nanos);
    buffer += event.to_json_line();
    buffer += '\n';
    // The buffer reaches the file in pieces of at least 1 MiB, and only these count towards
    // written. The loop therefore ends right after a flush, so the log is at least BYTES long and
    // overshoots by less than one piece plus a record. A BYTES of 0 gives an empty log.
    if (buffer.size() >= (1u << 20)) {
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      written += buffer.size();
      buffer.clear();
    }
  }
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}

template <class Run>
void time_runs(const char* what, int runs, Run run) {
  // runs must be at least 1 for ms.front() to exist. The printed answer is that of the last call,
  // and the median is the element at size / 2, so with 4 runs it is the third fastest.
  std::vector<double> ms;
  std::uint64_t answer = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    answer = run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::ranges::sort(ms);
  std::printf("%s: answer %llu, best %.3f ms, median %.3f ms over %d runs\n", what,
              static_cast<unsigned long long>(answer), ms.front(), ms[ms.size() / 2], runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view mode = argv[1];
  const std::filesystem::path dir = argv[2];
  commands::AppState state;
  state.data_dir = dir;

  // A BYTES that is not a number reads as 0; state is not used by generate.
  if (mode == "generate" && argc == 4) return generate(dir, std::strtoull(argv[3], nullptr, 10));
  if (mode == "status" && argc <= 4) {
    // A RUNS that is missing, not a number or below 1 gives a single run, through the std::max
    // below.
    const int runs = argc == 4 ? std::atoi(argv[3]) : 1;
    time_runs("get_status event_count", std::max(runs, 1), [&]() -> std::uint64_t {
      const auto status = commands::get_status(state);
      // A status that comes back empty is reported as an event count of 0.
      return status ? status->event_count : 0;
    });
    return 0;
  }
  if (mode == "recent" && (argc == 4 || argc == 5)) {
    const std::uint64_t limit = std::strtoull(argv[3], nullptr, 10);
    const int runs = argc == 5 ? std::atoi(argv[4]) : 1;
    time_runs("get_recent_events elements", std::max(runs, 1),
              [&]() -> std::uint64_t { return commands::get_recent_events(state, limit).size(); });
    return 0;
  }
  // Any other mode, or a wrong count of arguments for a known one, ends here.
  return usage();
}
