// The window under a flood of changes: the real program's parts and the real page in the web
// view, driven through the shell's test control, with real files in a protected folder and real
// keys through XTest, on an X display of its own. Every window runs in a fresh home folder.
//
//   dbus-run-session -- build/default/bench/window_flood [rounds]   (at least 5; default 5)
//
// Per round: typing 20 letters into the path input with an empty feed and with a full one
// (key to letter painted); then, with a full feed and monitoring on, 500 new files and then
// 20,000 new files from one writer (last file made to the page painting it, the longest gap
// between animation frames, and the counter against the log's lines). It prints the medians
// with their spread, and the load average around each round.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e = corvast_edr_gui::testing;
using namespace std::chrono_literals;

namespace {

FILE* report = stdout;  // the monitor prints every event on standard output: kept apart

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double load_one() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

std::size_t log_lines(const std::filesystem::path& data_dir) {
  const auto text = e2e::read_file(data_dir / "events.jsonl");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string event_line(int n) {
  return R"({"severity":"CRITICAL","event_type":"FILE_ACCESS","action":"DETECTED",)"
         R"("timestamp":"2026-12-16T09:00:00.000000Z","path":"/srv/old/file-)" +
         std::to_string(n) + R"(","label":"file_access:create:DETECTED"})" + "\n";
}

std::string config_with(const std::filesystem::path& watched) {
  return "{\n  \"protected_paths\": [\n    " + nlohmann::json(watched.string()).dump() +
         "\n  ],\n  \"process_telemetry\": false\n}";
}

// Frames are watched from the page's own animation loop: the longest gap between two frames is
// the longest the page's main thread was kept from painting.
constexpr std::string_view kWatchFrames = R"JS(
  window.__flood = { maxGap: 0, last: performance.now(), target: null, shownAt: null,
                     longest: 0 };
  if (!window.__floodLoop) {
    window.__floodLoop = true;
    const loop = (t) => {
      const f = window.__flood;
      const now = performance.now();
      if (now - f.last > f.maxGap) f.maxGap = now - f.last;
      f.last = now;
      if (f.target !== null && f.shownAt === null) {
        const top = document.querySelector('.event-path');
        if (top && top.textContent === f.target) f.shownAt = performance.timeOrigin + now;
      }
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
    if (PerformanceObserver.supportedEntryTypes.includes('longtask'))
      new PerformanceObserver((list) => {
        for (const e of list.getEntries())
          window.__flood.longest = Math.max(window.__flood.longest, e.duration);
      }).observe({ type: 'longtask' });
  }
  return true;
)JS";

int recorded_count(const e2e::Page& page) {
  const auto values = page.texts(".status-value");
  if (values.empty()) return -1;
  const auto digits = std::regex_replace(values.front(), std::regex("[^0-9]"), "");
  return digits.empty() ? -1 : std::stoi(digits);
}

struct Typing {
  double median_ms = 0;
  double max_ms = 0;
};

// Clicks into the path input and types 20 letters, one after the other has been painted.
std::optional<Typing> type_into_path_input(const e2e::Page& page) {
  std::optional<e2e::XWindowInfo> window;
  if (!e2e::wait_for(
          [&] { return (window = e2e::find_window(::getpid(), "VARNEK EDR")).has_value(); }))
    return std::nullopt;
  const auto at = page.eval(R"JS(
    const input = document.querySelector('.path-input-row .input');
    window.__keys = [];
    input.addEventListener('input', () => requestAnimationFrame(() =>
      window.__keys.push(performance.timeOrigin + performance.now())));
    const r = input.getBoundingClientRect();
    return [Math.round(r.x + 20), Math.round(r.y + r.height / 2)];
  )JS");
  if (!at.is_array()) return std::nullopt;
  e2e::click_in_window(window->id, at[0], at[1]);
  if (!page.wait_until("return document.activeElement === document.querySelector('.input');"))
    return std::nullopt;
  const std::string letters = "abcdefghijklmnopqrst";
  std::vector<double> latencies;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const double sent = wall_ms();
    e2e::type_keys(letters.substr(i, 1));
    if (!page.wait_until("return window.__keys.length >= " + std::to_string(i + 1) + ";"))
      return std::nullopt;
    latencies.push_back(
        page.eval("return window.__keys[" + std::to_string(i) + "];").get<double>() - sent);
  }
  std::sort(latencies.begin(), latencies.end());
  return Typing{latencies[latencies.size() / 2], latencies.back()};
}

struct Flood {
  double shown_ms = 0;    // last file made to the page painting it at the top of the feed
  double max_gap_ms = 0;  // longest gap between animation frames, from the first file on
  double long_task_ms = 0;
  bool counter_right = false;
  double settle_ms = 0;  // last file made to the counter equal to the log's lines
};

std::optional<Flood> flood(const e2e::Page& page, const std::filesystem::path& dir,
                           const std::filesystem::path& data_dir, int files, int first) {
  if (page.eval(kWatchFrames) != true) return std::nullopt;
  const auto last = dir / ("new-" + std::to_string(first + files - 1) + ".txt");
  page.eval("window.__flood.target = " + e2e::js(last.string()) + "; return true;");
  for (int i = first; i < first + files; ++i) {
    const auto path = dir / ("new-" + std::to_string(i) + ".txt");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    ::close(fd);
  }
  const double made = wall_ms();
  Flood out;
  if (!page.wait_until("return window.__flood.shownAt !== null;", 120s)) return std::nullopt;
  out.shown_ms = page.eval("return window.__flood.shownAt;").get<double>() - made;
  std::size_t lines = 0;
  out.counter_right = e2e::wait_for(
      [&] {
        lines = log_lines(data_dir);
        return recorded_count(page) == static_cast<int>(lines) &&
               page.eval("return document.querySelectorAll('.event-item').length;") == 200;
      },
      180s);
  out.settle_ms = wall_ms() - made;
  const auto f = page.eval("return [window.__flood.maxGap, window.__flood.longest];");
  out.max_gap_ms = f[0].get<double>();
  out.long_task_ms = f[1].get<double>();
  // The newest shown is the log's last line.
  const auto top = page.eval("return document.querySelector('.event-path').textContent;");
  const std::string newest = top.is_string() ? top.get<std::string>() : "";
  std::ifstream in(data_dir / "events.jsonl");
  std::string line, last_line;
  while (std::getline(in, line)) last_line = line;
  const auto logged = nlohmann::json::parse(last_line, nullptr, false);
  if (logged.is_discarded() || logged.value("path", "") != newest) out.counter_right = false;
  return out;
}

struct Round {
  Typing empty, full;
  Flood small, large;
  double load_before = 0, load_after = 0;
  std::string load_text;
};

bool typing_round(Typing& out, bool full_feed) {
  const e2e::TempHome home;
  if (full_feed) {
    std::string log;
    for (int i = 0; i < 200; ++i) log += event_line(i);
    e2e::write_file(home.data_dir() / "events.jsonl", log);
  }
  bool ok = false;
  const auto ran = e2e::run_session([&](const e2e::Page& page, auto&) {
    const int rows = full_feed ? 200 : 0;
    if (!page.wait_until(
            "return document.querySelectorAll('.event-item').length === " + std::to_string(rows) +
            " && document.querySelectorAll('.path-item')."
            "length === 2;"))
      return;
    if (auto typed = type_into_path_input(page)) {
      out = *typed;
      ok = true;
    }
  });
  return ran && ok;
}

bool flood_round(Round& round) {
  const e2e::TempHome home;
  const auto watched = home.path() / "watched";
  std::filesystem::create_directories(watched);
  std::string log;
  for (int i = 0; i < 200; ++i) log += event_line(i);
  e2e::write_file(home.data_dir() / "events.jsonl", log);
  e2e::write_file(home.data_dir() / "config.json", config_with(watched));
  bool ok = false;
  const auto ran = e2e::run_session([&](const e2e::Page& page, auto&) {
    if (!page.wait_until("return document.querySelectorAll('.event-item').length === 200;")) return;
    page.click(".app-header .btn");
    if (!page.wait_until("return document.querySelector('.badge-on') !== null;")) return;
    // The watch is in place a moment after the start answers: touch a file until one lands.
    const auto probe = watched / "probe.txt";
    int writes = 0;
    if (!e2e::wait_for([&] {
          std::ofstream(probe, std::ios::app) << ++writes << "\n";
          return page.eval("return document.querySelector('.event-path').textContent === " +
                           e2e::js(probe.string()) + ";") == true;
        }))
      return;
    if (!e2e::wait_for(
            [&] { return recorded_count(page) == static_cast<int>(log_lines(home.data_dir())); }))
      return;
    const auto small = flood(page, watched, home.data_dir(), 500, 0);
    if (!small) return;
    round.small = *small;
    const auto large = flood(page, watched, home.data_dir(), 20000, 500);
    if (!large) return;
    round.large = *large;
    ok = true;
  });
  return ran && ok;
}

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

void print_row(const char* what, const std::vector<double>& values, const char* goal) {
  const auto s = spread(values);
  std::fprintf(report, "  %-62s %9.1f  [%7.1f .. %7.1f]  %s\n", what, s.median, s.low, s.high,
               goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  // The report keeps the terminal; the monitor's event lines go to /dev/null.
  report = fdopen(::dup(STDOUT_FILENO), "w");
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);

  // One display for the whole run: GTK keeps the first display it opens for the process.
  const e2e::PrivateDisplay display;
  if (!display.ok()) {
    std::fprintf(report, "no X display\n");
    return 1;
  }
  std::vector<Round> done;
  for (int r = 0; r < rounds; ++r) {
    Round round;
    round.load_before = load_one();
    const std::string before = load_average();
    // Interleaved: empty and full feed typing in alternating order, then the floods.
    const bool empty_first = r % 2 == 0;
    bool ok = typing_round(empty_first ? round.empty : round.full, !empty_first) &&
              typing_round(empty_first ? round.full : round.empty, empty_first) &&
              flood_round(round);
    round.load_after = load_one();
    round.load_text = before + " -> " + load_average();
    std::fprintf(report,
                 "round %d: %s  typing %.1f / %.1f ms (empty / full), 500 files %.1f ms gap %.1f, "
                 "20000 files %.1f ms gap %.1f counter %s; load %s\n",
                 r + 1, ok ? "ok" : "FAILED", round.empty.median_ms, round.full.median_ms,
                 round.small.shown_ms, round.small.max_gap_ms, round.large.shown_ms,
                 round.large.max_gap_ms, round.large.counter_right ? "right" : "WRONG",
                 round.load_text.c_str());
    std::fflush(report);
    if (ok) done.push_back(round);
  }
  if (done.size() < 5) {
    std::fprintf(report, "fewer than 5 rounds succeeded (%zu)\n", done.size());
    return 1;
  }
  auto column = [&](auto pick) {
    std::vector<double> v;
    for (const auto& r : done) v.push_back(pick(r));
    return v;
  };
  std::fprintf(report, "\nwindow_flood: %zu rounds, medians [min .. max], times in ms\n",
               done.size());
  print_row("500 new files, full feed: last file made -> page shows it",
            column([](const Round& r) { return r.small.shown_ms; }), "goal < 250");
  print_row("500 new files: longest gap between animation frames",
            column([](const Round& r) { return r.small.max_gap_ms; }), "goal < 100");
  print_row("500 new files: last file made -> counter equals the log",
            column([](const Round& r) { return r.small.settle_ms; }), "");
  print_row("20000 new files: longest gap between animation frames",
            column([](const Round& r) { return r.large.max_gap_ms; }), "goal < 100");
  print_row("20000 new files: last file made -> page shows it",
            column([](const Round& r) { return r.large.shown_ms; }), "goal < 500");
  print_row("20000 new files: last file made -> counter equals the log",
            column([](const Round& r) { return r.large.settle_ms; }), "");
  int right = 0;
  for (const auto& r : done) right += r.large.counter_right && r.small.counter_right ? 1 : 0;
  std::fprintf(report, "  %-62s %d of %zu rounds\n",
               "counter equal to the log's lines, newest entry on top", right, done.size());
  const auto empty = column([](const Round& r) { return r.empty.median_ms; });
  const auto full = column([](const Round& r) { return r.full.median_ms; });
  print_row("typing, empty feed: key -> letter painted (median of 20 keys)", empty, "");
  print_row("typing, full feed: key -> letter painted (median of 20 keys)", full, "");
  print_row("typing, full / empty feed (per round)",
            column([](const Round& r) { return r.full.median_ms / r.empty.median_ms; }),
            "goal <= 1.2");
  std::fprintf(report, "  %-62s %9.2f  %s\n", "typing, full / empty feed (ratio of the medians)",
               spread(full).median / spread(empty).median, "goal <= 1.2");
  print_row("typing, full feed: slowest of 20 keys",
            column([](const Round& r) { return r.full.max_ms; }), "");
  if (std::any_of(done.begin(), done.end(),
                  [](const Round& r) { return r.large.long_task_ms > 0; }))
    print_row("20000 new files: longest long task (observer)",
              column([](const Round& r) { return r.large.long_task_ms; }), "");
  print_row("load average (1 min) before a round",
            column([](const Round& r) { return r.load_before; }), "8 cores, shared");
  print_row("load average (1 min) after a round",
            column([](const Round& r) { return r.load_after; }), "");
  return 0;
}
