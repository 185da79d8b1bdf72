// The work of the monitor benchmark: folder trees, a burst of files from several writer
// threads, and a change-to-line latency probe that follows the outputs of two watchers.
//
//   monitor_load tree DIR FOLDERS            make FOLDERS folders below DIR (100 per level)
//   monitor_load burst DIR FILES THREADS [PREFIX]
//       create and write FILES files (PREFIX0, PREFIX1, ...; PREFIX is f by default) over DIR's
//       folders
//   monitor_load latency FILE COUNT MS NAME=OUTPUT:MATCH...
//       append to FILE COUNT times, every MS milliseconds; for each NAME, follow OUTPUT and take
//       its lines holding both FILE's path and MATCH, in order, as the sightings of the changes

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int make_tree(const fs::path& root, long folders) {
  long made = 0;
  for (long top = 0; made < folders; ++top) {
    fs::path parent = root / ("d" + std::to_string(top));
    fs::create_directories(parent);
    ++made;
    for (long sub = 0; sub < 99 && made < folders; ++sub, ++made) {
      fs::create_directory(parent / ("s" + std::to_string(sub)));
    }
  }
  return 0;
}

int burst(const fs::path& root, long files, int threads, const std::string& prefix) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  if (folders.empty()) folders.push_back(root);
  std::sort(folders.begin(), folders.end());
  auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (long i = t; i < files; i += threads) {
        std::string path =
            (folders[static_cast<std::size_t>(i) % folders.size()] / (prefix + std::to_string(i)))
                .native();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        [[maybe_unused]] auto written = ::write(fd, "x", 1);
        ::close(fd);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::chrono::duration<double> took = Clock::now() - start;
  std::printf("burst: %ld files by %d threads over %zu folders in %.2f s\n", files, threads,
              folders.size(), took.count());
  return 0;
}

struct Follower {
  std::string name;
  std::string output;
  std::string match;
  long offset = 0;
  std::string partial;
  std::vector<Clock::time_point> seen;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

int latency(const std::string& file, long count, long interval_ms,
            std::vector<Follower> followers) {
  int notify = ::inotify_init1(IN_CLOEXEC);
  for (auto& f : followers) {
    int fd = ::open(f.output.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      f.offset = ::lseek(fd, 0, SEEK_END);
      ::close(fd);
    }
    ::inotify_add_watch(notify, f.output.c_str(), IN_MODIFY);
  }
  std::mutex mutex;
  std::atomic<bool> done = false;
  // Reads whatever each output gained and stamps the matching lines on arrival.
  std::thread reader([&] {
    std::vector<char> events(4096);
    std::vector<char> chunk(1 << 16);
    while (!done) {
      pollfd waiting{notify, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      [[maybe_unused]] auto got = ::read(notify, events.data(), events.size());
      auto now = Clock::now();
      std::lock_guard lock(mutex);
      for (auto& f : followers) {
        int fd = ::open(f.output.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (;;) {
          ssize_t n = ::pread(fd, chunk.data(), chunk.size(), f.offset);
          if (n <= 0) break;
          f.offset += n;
          f.partial.append(chunk.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        std::size_t at = 0;
        for (std::size_t end; (end = f.partial.find('\n', at)) != std::string::npos; at = end + 1) {
          std::string_view line(f.partial.data() + at, end - at);
          if (line.find(file) != std::string_view::npos &&
              line.find(f.match) != std::string_view::npos) {
            f.seen.push_back(now);
          }
        }
        f.partial.erase(0, at);
      }
    }
  });

  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::vector<Clock::time_point> changed;
  auto next = Clock::now();
  for (long i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    changed.push_back(Clock::now());
    [[maybe_unused]] auto written = ::write(fd, "x", 1);
    next += std::chrono::milliseconds(interval_ms);
  }
  ::close(fd);
  auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mutex);
      if (std::all_of(followers.begin(), followers.end(), [&](const Follower& f) {
            return !f.seen.empty() && f.seen.back() >= changed.back();
          })) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  reader.join();
  ::close(notify);
  // Each change is matched with the first matching line that arrived after it. The system
  // folds a change into the one before it while that one is still unread, so fewer lines than
  // changes is not by itself a loss; a change with no line after it is.
  for (const auto& f : followers) {
    std::vector<double> ms;
    long missed = 0;
    std::size_t j = 0;
    for (const auto& change : changed) {
      while (j < f.seen.size() && f.seen[j] < change) ++j;
      if (j == f.seen.size()) {
        ++missed;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(f.seen[j] - change).count());
    }
    std::printf("latency %s: p50 %.3f ms p99 %.3f ms max %.3f ms lines %zu missed %ld\n",
                f.name.c_str(), percentile(ms, 0.50), percentile(ms, 0.99), percentile(ms, 1.0),
                f.seen.size(), missed);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "tree") return make_tree(args[1], std::stol(args[2]));
  if ((args.size() == 4 || args.size() == 5) && args[0] == "burst")
    return burst(args[1], std::stol(args[2]), std::stoi(args[3]), args.size() == 5 ? args[4] : "f");
  if (args.size() >= 5 && args[0] == "latency") {
    std::vector<Follower> followers;
    for (std::size_t i = 4; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      auto colon = args[i].rfind(':');
      if (eq == std::string::npos || colon == std::string::npos || colon < eq) return 2;
      followers.push_back(Follower{args[i].substr(0, eq),
                                   args[i].substr(eq + 1, colon - eq - 1),
                                   args[i].substr(colon + 1),
                                   0,
                                   {},
                                   {}});
    }
    return latency(args[1], std::stol(args[2]), std::stol(args[3]), std::move(followers));
  }
  std::fputs(
      "usage: monitor_load tree DIR FOLDERS | burst DIR FILES THREADS [PREFIX] | "
      "latency FILE COUNT MS NAME=OUTPUT:MATCH...\n",
      stderr);
  return 2;
}
