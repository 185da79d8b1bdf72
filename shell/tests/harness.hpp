#pragma once
// Helpers for the tests that run the real window: a private home per process, test tables of
// embedded files, a tiny HTTP server for pages of another origin, and a way to run the shell
// on the main thread while a driver thread works through its Control.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brotli_for_tests.hpp"
#include "varnek_shell/control.hpp"
#include "varnek_shell/shell.hpp"

namespace varnek_shell::testing {

using namespace std::chrono_literals;

// Files by key; `table()` points into them, so keep the Files alive while the shell runs.
struct Files {
  std::map<std::string, std::vector<std::uint8_t>> streams;
  Files& add(const std::string& key, std::string_view text) {
    streams[key] = brotli(text);
    return *this;
  }
  [[nodiscard]] AssetTable table() const {
    AssetTable t;
    for (const auto& [key, stream] : streams) t.files.push_back({key, stream});
    return t;
  }
};

// The grants the application gives its window: built-in event commands for local "main" pages.
GrantTable main_window_grants();

ShellSettings test_settings(std::string title = "Shell Test");

// A handler for the tests: "echo" answers its body, "fail" fails with "boom", "bytes" answers
// the number of raw bytes, "nul" fails with a text holding a NUL, "drop" never answers, "later"
// answers from another thread.
CommandHandler test_handler();

// Runs the shell on this thread and `drive` on another; closes the window when `drive` ends.
void run_shell(Shell& shell, CommandHandler handler,
               const std::function<void(const Control&)>& drive);

// Polls `script` (an async function body returning a boolean) until it yields true.
bool wait_for_script(const Control& control, const std::string& script,
                     std::chrono::milliseconds timeout = 20s);

// Serves fixed pages on 127.0.0.1 and remembers every path asked for.
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, std::string> pages);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  void serve();
  std::map<std::string, std::string> pages_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The folder this test process uses as its home (and XDG data and cache folders).
const std::string& test_home();

// Gives this process a fresh private home, or the one its parent passed on; call it first.
void prepare_home();

// Runs this test program again as a child with `mode` and the same home; gives its exit code.
int run_child(const std::string& mode, bool without_display = false);

}  // namespace varnek_shell::testing
