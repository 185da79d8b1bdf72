#pragma once
// Waiting out the processes a child program leaves behind (Linux). The web view's helper
// processes outlive the program that started them by a moment, and they are the ones that write
// its storage out: a restart is only a restart once they have ended.

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace varnek_test {

// The processes whose parent is this one.
inline std::set<pid_t> own_children() {
  std::set<pid_t> children;
  const auto self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("PPid:")) continue;
      if (line.substr(line.find_first_not_of(" \t", 5)) == self)
        children.insert(static_cast<pid_t>(std::stol(name)));
      break;
    }
  }
  return children;
}

// Taken before a child program starts; wait() then waits, up to a deadline, for what that
// program left behind: its orphans come to this process, a subreaper. Children this process
// had before are left alone.
class Leftovers {
 public:
  Leftovers() : subreaper_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0), before_(own_children()) {}

  // Call once the child program itself has been waited for.
  void wait(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    if (!subreaper_) return;
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::set<pid_t> left;
    for (const pid_t pid : own_children())
      if (!before_.contains(pid)) left.insert(pid);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      for (auto it = left.begin(); it != left.end();)
        it = ::waitpid(*it, nullptr, WNOHANG) == 0 ? std::next(it) : left.erase(it);
      if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  bool subreaper_;
  std::set<pid_t> before_;
};

}  // namespace varnek_test
