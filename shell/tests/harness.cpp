/*
 * Sets up the real-window tests. Each test process gets a private home, and any child it spawns
 * inherits that home through VARNEK_SHELL_TEST_HOME. The file also provides settings, grants and a
 * command handler, plus run_shell, which runs the shell on the calling thread while a driver
 * thread works through a Control and closes the window when it is done. HttpServer answers fixed
 * pages on loopback from its own thread and records each path requested. prepare_home must run
 * before test_home or run_child are used.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <varnek_test/home.hpp>
#include <varnek_test/leftovers.hpp>

extern char** environ;

namespace varnek_shell::testing {

GrantTable main_window_grants() {
  GrantTable grants;
  // Each of the five command ids is granted to local pages in the "main" window. A grant only lets
  // a call past the check: the bridge test still expects "plugin:window|title" to be not found.
  for (const char* id : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                         "plugin:event|emit_to", "plugin:window|title"})
    grants.allowed[id] = {GrantRecord{OriginKind::Local, "", {"main"}, {}, std::nullopt}};
  return grants;
}

ShellSettings test_settings(std::string title) {
  ShellSettings s;
  s.program_name = "varnek-shell-test";
  s.product_name = "Shell Test";
  s.version = "0.0.1";
  s.identifier = "org.varnek.shelltest";
  s.window.label = "main";
  s.window.title = std::move(title);
  s.window.inner_size = {1100, 760};
  s.window.min_inner_size = LogicalSize{860, 560};
  s.window.centered = true;
  return s;
}

CommandHandler test_handler() {
  // Returning true means the handler took the call. False sends the call back to the shell, which
  // the bridge test shows answering "Command <name> not found".
  return [](Invocation& call) {
    if (call.name == "echo") {
      const auto* body = std::get_if<nlohmann::json>(&call.body);
      // The body holds either parsed JSON or raw bytes; a byte body makes echo answer null.
      call.reply.resolve(body ? body->dump() : "null");
      return true;
    }
    if (call.name == "fail") {
      call.reply.reject("boom");
      return true;
    }
    if (call.name == "bytes") {
      const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body);
      // The answer for bytes is a JSON number, the byte count, e.g. 4 for a four-byte Uint8Array.
      call.reply.resolve(bytes ? std::to_string(bytes->size()) : "\"not bytes\"");
      return true;
    }
    if (call.name == "nul") {
      // The length-taking constructor keeps the embedded NUL, so the reply text is three
      // characters long.
      call.reply.reject(std::string("a\0b", 3));
      return true;
    }
    // The reply is never answered; the bridge test expects the page to see "the call was dropped
    // without an answer".
    if (call.name == "drop") return true;
    if (call.name == "later") {
      // The reply is moved into the detached thread, so it is answered after the handler has
      // already returned true.
      std::thread([reply = std::move(call.reply)]() mutable {
        reply.resolve("\"from a thread\"");
      }).detach();
      return true;
    }
    return false;
  };
}

void run_shell(Shell& shell, CommandHandler handler,
               const std::function<void(const Control&)>& drive) {
  const Control control(shell);
  std::exception_ptr failure;
  // Exceptions are caught here because one escaping a std::thread would terminate the process.
  // close runs whichever way drive ends, so shell.run below always returns.
  std::thread driver([&] {
    try {
      drive(control);
    } catch (...) {
      failure = std::current_exception();
    }
    control.close();
  });
  // The shell runs on this thread while drive works on the other; join only happens after run has
  // returned.
  const auto ran = shell.run(std::move(handler));
  driver.join();
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error());
  // The driver's exception is rethrown here on the test's own thread, after join, where gtest can
  // report it.
  if (failure) std::rethrow_exception(failure);
}

bool wait_for_script(const Control& control, const std::string& script,
                     std::chrono::milliseconds timeout) {
  // The script is re-run every 20 ms until it answers exactly the text true or the timeout passes.
  // Evaluation errors count as "not yet".
  return varnek_test::wait_for(
      [&] {
        const auto result = control.eval(script);
        return result && *result == "true";
      },
      timeout, 20ms);
}

HttpServer::HttpServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot start the test HTTP server");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The thread starts last, once the listener and the pipe both exist.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  const char byte = 0;
  // Writing a byte wakes serve's poll through the pipe, so the thread ends before join; the
  // descriptors are closed only after that.
  [[maybe_unused]] auto written = ::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<std::string> HttpServer::requests() const {
  // Returns a copy under the lock, because serve appends from its own thread.
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::serve() {
  // Connections are handled one at a time, each answered in full and then closed.
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // A stop request wins over any connection still waiting.
    if (fds[1].revents) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the headers, or until the peer closes or errors.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string path = "/";
    if (const auto first = request.find(' '); first != std::string::npos) {
      const auto second = request.find(' ', first + 1);
      // In "GET /page.html HTTP/1.1" the path sits between the first two spaces. With no second
      // space, npos makes substr take the rest.
      path = request.substr(first + 1, second - first - 1);
    }
    {
      // The path is recorded before the answer is sent, so unknown paths are counted too.
      std::lock_guard lock(mutex_);
      requests_.push_back(path);
    }
    const auto page = pages_.find(path);
    // Unknown paths get a 404 with the body "not here".
    const std::string body = page == pages_.end() ? "not here" : page->second;
    const std::string response =
        std::string(page == pages_.end() ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n") +
        "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < response.size()) {
      const auto n = ::write(client, response.data() + sent, response.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(client);
  }
}

namespace {
// A function-local static, so the string exists before anything else reads it.
std::string& home_slot() {
  static std::string home;
  return home;
}
}  // namespace

const std::string& test_home() { return home_slot(); }

int run_child(const std::string& mode, bool without_display) {
  const varnek_test::Leftovers leftovers;
  std::vector<std::string> env_text;
  // Copies the environment, dropping the display variables when asked and any inherited home
  // variable.
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (without_display && (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")))
      continue;
    if (entry.starts_with("VARNEK_SHELL_TEST_HOME=")) continue;
    env_text.emplace_back(entry);
  }
  // The child is given this process's own home, so its prepare_home reuses it instead of making a
  // new one.
  env_text.push_back("VARNEK_SHELL_TEST_HOME=" + test_home());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child is this same executable, found through /proc/self/exe and started with
  // "--child=<mode>".
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string arg = "--child=" + mode;
  char* argv[] = {self.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // -1 tells the caller that the spawn itself failed.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  // waitpid is retried until it succeeds, for example after a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  leftovers.wait();
  // A normal exit gives the child's code; a death by signal gives 128 plus the signal number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Called from main before anything of GLib reads the environment.
void prepare_home() {
  // An empty value counts as unset.
  if (const char* given = std::getenv("VARNEK_SHELL_TEST_HOME"); given && *given) {
    home_slot() = given;
  } else {
    // Kept for the whole process: its children share it, and main removes it at the end.
    static const varnek_test::TempDir own("varnek-shell-test");
    home_slot() = own.path().string();
  }
  varnek_test::use_as_home(home_slot());
}

}  // namespace varnek_shell::testing
