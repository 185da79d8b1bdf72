// The real page in the real web view, driven through the shell, with the program's own
// context, router and back end; each test in a home folder and on an X display of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <varnek_test/leftovers.hpp>

#include "e2e_support.hpp"

namespace corvast_edr_gui::testing {
namespace {

// The exact text expected in the configuration file written on first start: /etc/hosts and the
// home folder's .ssh, telemetry off, two-space indents and no final newline. Tests compare it byte
// for byte.
std::string default_config(const std::filesystem::path& home) {
  return "{\n  \"protected_paths\": [\n    \"/etc/hosts\",\n    \"" + (home / ".ssh").string() +
         "\"\n  ],\n  \"process_telemetry\": false\n}";
}

// If events.jsonl does not exist, the stream fails to open and the result is an empty list.
std::vector<std::string> log_lines(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "events.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ordered_json keeps the keys in the order written here, and dump puts the object on one line, so
// with the newline each call gives one JSONL record.
std::string event_line(std::string_view severity, std::string_view label, std::string_view path,
                       std::string_view timestamp) {
  nlohmann::ordered_json e{{"severity", severity}, {"event_type", "FILE_ACCESS"},
                           {"action", "DETECTED"}, {"timestamp", timestamp},
                           {"path", path},         {"label", label}};
  return e.dump() + "\n";
}

// The two status values are the event count and the path count: 0 events and the 2 default paths.
// After a run with no start and stop, no clean_shutdown file is left.
TEST_F(E2E, FirstLoadWritesTheDefaultConfigurationAndShowsIt) {
  const auto data_dir = home_.data_dir();
  const auto ran = run_session([&](const Page& page, commands::AppState& state) {
    EXPECT_EQ(state.data_dir, data_dir);
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 2;"));
    EXPECT_EQ(read_file(data_dir / "config.json"), default_config(home_.path()));
    EXPECT_EQ(page.texts(".path-text"),
              (std::vector<std::string>{"/etc/hosts", (home_.path() / ".ssh").string()}));
    EXPECT_EQ(page.texts(".status-value"), (std::vector<std::string>{"0", "2"}));
    EXPECT_EQ(page.text(".data-dir"), "データフォルダ: " + data_dir.string());
    EXPECT_EQ(page.text(".badge"), "停止中");
    EXPECT_EQ(page.text(".app-header .btn"), "監視を開始");
    EXPECT_EQ(page.text(".feed-count"), "0件表示中");
    EXPECT_EQ(page.text(".empty-state"), "まだイベントはありません。監視を開始してください。");
    EXPECT_EQ(page.eval("return document.documentElement.lang;"), "ja");
    EXPECT_EQ(page.eval("return document.title;"), "VARNEK EDR");
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(std::filesystem::exists(data_dir / "clean_shutdown"));
}

// With 1234 events in the log the feed holds 200. Newest comes first, so the top item is file-1233
// and the 200th is file-(1233 − 199) = file-1034. The counter still shows all 1234 events.
TEST_F(E2E, StatusPanelCountsAndFeedMatchTheFiles) {
  const auto data_dir = home_.data_dir();
  const std::vector<std::string> paths = {"/srv/a", "/srv/b", "/srv/ファイル"};
  write_file(data_dir / "config.json", config_with(paths));
  // All 1234 lines are identical except the path, so order in the feed can only come from position
  // in the log.
  std::string log;
  for (int i = 0; i < 1234; ++i)
    log += event_line("CRITICAL", "modified", "/srv/a/file-" + std::to_string(i),
                      "2026-12-16T09:00:00.000000Z");
  write_file(data_dir / "events.jsonl", log);

  const auto ran = run_session([&](const Page& page, commands::AppState&) {
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.event-item').length === 200;"));
    EXPECT_EQ(page.texts(".path-text"), paths);
    const auto values = page.texts(".status-value");
    ASSERT_EQ(values.size(), 2u);
    // Written with the web view's default grouping, whatever that locale's separator is.
    EXPECT_EQ(std::regex_replace(values[0], std::regex("[^0-9]"), ""), "1234") << values[0];
    EXPECT_EQ(values[1], "3");
    EXPECT_EQ(page.text(".feed-count"), "200件表示中");
    const auto feed_paths = page.texts(".event-path");
    ASSERT_EQ(feed_paths.size(), 200u);
    EXPECT_EQ(feed_paths.front(), "/srv/a/file-1233");  // newest first
    EXPECT_EQ(feed_paths.back(), "/srv/a/file-1034");
    EXPECT_EQ(page.text(".data-dir"), "データフォルダ: " + data_dir.string());
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(read_file(data_dir / "config.json"), config_with(paths));  // nothing rewritten
}

// The back end runs inside this test process, so agent.pid holds the test's own process id once
// monitoring starts.
TEST_F(E2E, StartMonitoringFeedsChangesLiveAndStopFollows) {
  const auto data_dir = home_.data_dir();
  const auto watched = home_.path() / "watched";
  const auto file = watched / "secret.txt";
  write_file(file, "start\n");
  write_file(data_dir / "config.json", config_with({watched.string()}));

  const auto ran = run_session([&](const Page& page, commands::AppState& state) {
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 1;"));
    page.click(".app-header .btn");
    ASSERT_TRUE(
        page.wait_until("return document.querySelector('.badge').textContent === '監視中';"));
    EXPECT_EQ(page.text(".app-header .btn"), "監視を停止");
    EXPECT_TRUE(page.eval("return document.querySelector('.app-header "
                          ".btn').classList.contains('btn-danger');") == true);
    EXPECT_TRUE(state.running_flag->load());
    EXPECT_EQ(read_file(data_dir / "agent.pid"), std::to_string(::getpid()));

    // The watch is in place a moment after the start answers: change the file until one lands.
    int writes = 0;
    ASSERT_TRUE(wait_for([&] {
      std::ofstream(file, std::ios::app) << "change " << ++writes << "\n";
      return page.eval("return document.querySelectorAll('.event-item').length > 0;") == true;
    }));
    // Once the changes settle, the feed, the counter and the log hold the same events.
    ASSERT_TRUE(wait_for([&] {
      const auto lines = log_lines(data_dir).size();
      return page.texts(".event-item").size() == lines &&
             page.text(".feed-count") == std::to_string(lines) + "件表示中" &&
             page.texts(".status-value").front() == std::to_string(lines);
    }));
    // The log's last line must be the first event item, which querySelector returns, and a
    // critical event gets the sev-critical class.
    const auto newest = nlohmann::json::parse(log_lines(data_dir).back());
    EXPECT_EQ(page.text(".event-item .event-severity"), newest["severity"]);
    EXPECT_EQ(page.text(".event-item .event-label"), newest["label"]);
    EXPECT_EQ(page.text(".event-item .event-path"), newest["path"]);
    EXPECT_EQ(newest["path"], file.string());
    EXPECT_TRUE(
        page.eval(
            "return document.querySelector('.event-item').classList.contains('sev-critical');") ==
        true);

    // Stopping from the page clears the running flag shortly after the answer, writes "1" to
    // clean_shutdown, and leaves the feed in place.
    page.click(".app-header .btn");
    ASSERT_TRUE(
        page.wait_until("return document.querySelector('.badge').textContent === '停止中';"));
    EXPECT_EQ(page.text(".app-header .btn"), "監視を開始");
    EXPECT_TRUE(wait_for([&] { return !state.running_flag->load(); }));
    EXPECT_EQ(read_file(data_dir / "clean_shutdown"), "1");
    EXPECT_FALSE(page.texts(".event-item").empty()) << "stopping keeps the feed";
  });
  ASSERT_TRUE(ran) << ran.error();
}

// The probe writes wait until the watch is live. Then 3000 files are created at once.
TEST_F(E2E, AFloodOfNewFilesEndsWithTheNewest200AndEveryEventCounted) {
  const auto data_dir = home_.data_dir();
  const auto watched = home_.path() / "watched";
  std::filesystem::create_directories(watched);
  write_file(data_dir / "config.json", config_with({watched.string()}));
  const auto ran = run_session([&](const Page& page, commands::AppState&) {
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 1;"));
    page.click(".app-header .btn");
    ASSERT_TRUE(page.wait_until("return document.querySelector('.badge-on') !== null;"));
    const auto probe = watched / "probe.txt";
    int writes = 0;
    ASSERT_TRUE(wait_for([&] {
      std::ofstream(probe, std::ios::app) << ++writes << "\n";
      return page.eval("return document.querySelectorAll('.event-item').length > 0;") == true;
    }));
    for (int i = 0; i < 3000; ++i) write_file(watched / ("flood-" + std::to_string(i)), "x");
    const auto last = (watched / "flood-2999").string();
    std::vector<std::string> lines;
    // The wait lasts up to 60 seconds and ends when the counter, stripped of grouping, equals the
    // log's line count and the top item is flood-2999, the last file written.
    ASSERT_TRUE(wait_for(
        [&] {
          lines = log_lines(data_dir);
          const auto values = page.texts(".status-value");
          return !values.empty() &&
                 std::regex_replace(values[0], std::regex("[^0-9]"), "") ==
                     std::to_string(lines.size()) &&
                 page.text(".event-item .event-path") == last;
        },
        60s))
        << lines.size() << " lines, the page counts " << page.texts(".status-value").front();
    // Probe events add lines, so the log may exceed 3000 lines but not fall short.
    ASSERT_GE(lines.size(), 3000u);
    std::vector<std::string> newest;
    // Walks the log backwards to take the 200 newest paths. The assertion above guarantees that
    // there are at least 200 lines to walk.
    for (auto it = lines.rbegin(); newest.size() < 200; ++it)
      newest.push_back(nlohmann::json::parse(*it)["path"]);
    EXPECT_EQ(page.texts(".event-path"), newest);
    EXPECT_EQ(page.text(".feed-count"), "200件表示中");
  });
  ASSERT_TRUE(ran) << ran.error();
}

// The flags are copied out during the session because the state they come from is not reachable
// once the run returns.
TEST_F(E2E, ClosingTheWindowWhileMonitoringEndsTheRunAndMarksNothing) {
  const auto data_dir = home_.data_dir();
  const auto watched = home_.path() / "watched";
  std::filesystem::create_directories(watched);
  write_file(data_dir / "config.json", config_with({watched.string()}));
  std::shared_ptr<std::atomic<bool>> running, stop;
  const auto ran = run_session([&](const Page& page, commands::AppState& state) {
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 1;"));
    page.click(".app-header .btn");
    ASSERT_TRUE(
        page.wait_until("return document.querySelector('.badge').textContent === '監視中';"));
    running = state.running_flag;  // each start has flags of its own
    stop = state.stop_flag;
  });  // the window closes here, with monitoring running
  ASSERT_TRUE(ran) << ran.error();
  // The pid file stays after the window closes, and no clean_shutdown file appears, because
  // nothing stopped monitoring.
  EXPECT_EQ(read_file(data_dir / "agent.pid"), std::to_string(::getpid()));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "clean_shutdown"));
  ASSERT_TRUE(running && stop);
  EXPECT_TRUE(running->load()) << "nothing stopped the task before the run ended";
  // The program ends its process here; this test process goes on, so it ends the task itself.
  stop->store(true);
  EXPECT_TRUE(wait_for([&] { return !running->load(); }));
}

// The typed path carries two spaces on each side. The list must show it trimmed, the input must be
// cleared, and the path must be appended to the file's protected_paths.
TEST_F(E2E, AddAPathWithEnterAndRemoveItWithItsButton) {
  const auto data_dir = home_.data_dir();
  const std::string added = "/srv/new folder";
  const auto ran = run_session([&](const Page& page, commands::AppState&) {
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 2;"));
    EXPECT_EQ(page.eval("return document.querySelector('.path-input-row .input').placeholder;"),
              "/path/to/watch");
    page.eval(
        "const i = document.querySelector('.path-input-row .input');"
        "i.value = '  " +
        added +
        "  '; i.dispatchEvent(new Event('input'));"
        "i.dispatchEvent(new KeyboardEvent('keyup', {key: 'Enter', bubbles: true}));");
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 3;"));
    EXPECT_EQ(page.texts(".path-text").back(), added);
    EXPECT_EQ(page.eval("return document.querySelector('.path-input-row .input').value;"), "");
    EXPECT_EQ(page.texts(".status-value").back(), "3");
    auto config = nlohmann::json::parse(read_file(data_dir / "config.json"));
    EXPECT_EQ(config["protected_paths"].back(), added);

    // Finds the item by its shown text and clicks its own remove button, so the other two items
    // are left alone.
    page.eval(
        "[...document.querySelectorAll('.path-item')].find(li => "
        "li.querySelector('.path-text').textContent === " +
        js(added) +
        ")"
        ".querySelector('.btn-remove').click();");
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 2;"));
    EXPECT_EQ(page.text(".path-item .btn-remove"), "×");
    // After the removal the file matches the first-start text byte for byte, so order and layout
    // are written back exactly.
    EXPECT_EQ(read_file(data_dir / "config.json"), default_config(home_.path()));
  });
  ASSERT_TRUE(ran) << ran.error();
}

TEST_F(E2E, EnglishStaysChosenAfterARestart) {
  // The first run is a process of its own, as a real restart is.
  const varnek_test::Leftovers leftovers;
  // The child runs the first session and reports through its exit status. A status other than 0
  // means an expectation failed or the child ended another way.
  const pid_t first = ::fork();
  ASSERT_NE(first, -1);
  if (first == 0) {
    const auto ran = run_session([&](const Page& page, commands::AppState&) {
      ASSERT_TRUE(
          page.wait_until("return document.querySelector('.badge').textContent === '停止中';"));
      page.eval(
          "const s = document.querySelector('.lang-select'); s.value = 'en';"
          "s.dispatchEvent(new Event('change'));");
      ASSERT_TRUE(
          page.wait_until("return document.querySelector('.badge').textContent === 'Stopped';"));
      // The chosen language is kept in the page's local storage under "locale".
      EXPECT_EQ(page.eval("return localStorage.getItem('locale');"), "en");
    });
    EXPECT_TRUE(ran) << ran.error();
    // _exit skips the flushing of stdio buffers, so test output still buffered would otherwise be
    // lost.
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run failed";
  leftovers.wait();

  // A second session in the same home folder must start in English. The document's lang attribute
  // stays "ja" even so.
  const auto ran = run_session([&](const Page& page, commands::AppState&) {
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 2;"));
    EXPECT_EQ(page.eval("return document.querySelector('.lang-select').value;"), "en");
    EXPECT_EQ(page.text(".badge"), "Stopped");
    EXPECT_EQ(page.text(".app-header .btn"), "Start Monitoring");
    EXPECT_EQ(page.text(".brand-subtitle"), "File Access Monitoring & Tamper Detection");
    EXPECT_EQ(page.text(".feed-count"), "0 events shown");
    EXPECT_EQ(page.eval("return document.documentElement.lang;"), "ja");
  });
  ASSERT_TRUE(ran) << ran.error();
}

// Each file is fetched from the page's own origin. A path with no file behind it, such as
// /favicon.png or /, answers 200 with the index document typed text/html.
TEST_F(E2E, PageFilesAreServedWithTheirTypes) {
  const auto ran = run_session([&](const Page& page, commands::AppState&) {
    const auto served = page.eval(R"JS(
      const get = async (path) => {
        const r = await fetch(path);
        return { status: r.status, type: r.headers.get('content-type'), body: await r.text() };
      };
      const script = document.querySelector('script[type=module]').getAttribute('src');
      const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
      return { script, style, doc: await get('/index.html'), favicon: await get('/favicon.png'),
               js: await get(script), css: await get(style), root: await get('/') };
    )JS");
    ASSERT_TRUE(served.contains("doc")) << served.dump();
    EXPECT_TRUE(served["script"].get<std::string>().starts_with("/assets/index-"))
        << served["script"];
    EXPECT_TRUE(served["style"].get<std::string>().starts_with("/assets/index-"))
        << served["style"];
    const auto type_of = [&](const char* key) {
      const auto type = served[key]["type"].get<std::string>();
      // Cuts parameters off the type, so "text/html; charset=utf-8" becomes "text/html". With no
      // ';', find gives npos and the whole string is kept.
      return type.substr(0, type.find(';'));
    };
    EXPECT_EQ(type_of("doc"), "text/html");
    EXPECT_EQ(type_of("favicon"), "text/html");
    EXPECT_EQ(type_of("js"), "text/javascript");
    EXPECT_EQ(type_of("css"), "text/css");
    EXPECT_EQ(type_of("root"), "text/html");
    EXPECT_EQ(served["favicon"]["body"], served["doc"]["body"])
        << "the page has no icon of its own";
    EXPECT_EQ(served["root"]["body"], served["doc"]["body"]);
    EXPECT_EQ(served["favicon"]["status"], 200);
  });
  ASSERT_TRUE(ran) << ran.error();
}

// A one-page HTTP server on the loopback interface, on a thread of its own.
class RemotePage {
 public:
  // The address is zeroed, so port 0 asks the system for a free loopback port, which getsockname
  // reads back. A failure only records a test failure; the server thread starts anyway.
  RemotePage() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "cannot listen on the loopback interface";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before shutdown. shutdown wakes an accept blocked in the thread, which then sees
  // stop_ and leaves its loop, so join returns.
  ~RemotePage() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere.html";
  }

 private:
  // Every connection gets the same page: the request is read once and ignored, the response is
  // sent and the socket is closed. A failed accept only loops back to check stop_. MSG_NOSIGNAL
  // keeps a peer that has already closed from raising SIGPIPE.
  void serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[4096];
      (void)::recv(client, request, sizeof request, 0);
      const std::string body =
          "<!doctype html><html><body><p id='remote'>another origin</p></body></html>";
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The same web view loads a page from a plain HTTP loopback address. Either that page has no
// bridge at all, or each call, whether an own command or a plugin one, is refused with the table's
// message.
TEST_F(E2E, APageFromAnotherOriginCanCallNoCommand) {
  RemotePage remote;
  const auto ran = run_session([&](const Page& page, commands::AppState&) {
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 2;"));
    const auto calls_before = page.control().handler_calls();
    page.control().load(remote.url());
    ASSERT_TRUE(page.control().wait_loaded(30s));
    ASSERT_EQ(page.text("#remote"), "another origin");
    const auto answers = page.eval(R"JS(
      const ipc = window.__varnek_ipc__;
      if (!ipc) return 'no bridge';
      const call = (cmd, args) => ipc.invoke(cmd, args).then(() => 'admitted', e => String(e));
      return {
        get_status: await call('get_status', {}),
        start_monitoring: await call('start_monitoring', {}),
        add_protected_path: await call('add_protected_path', { path: '/evil' }),
        listen: await call('plugin:event|listen', { event: 'edr-event', target: { kind: 'Any' }, handler: 1 }),
      };
    )JS");
    if (answers == "no bridge") {
      SUCCEED() << "the shell gives other origins no bridge at all";
    } else {
      EXPECT_EQ(answers["get_status"], "Command get_status not allowed by ACL");
      EXPECT_EQ(answers["start_monitoring"], "Command start_monitoring not allowed by ACL");
      EXPECT_EQ(answers["add_protected_path"], "Command add_protected_path not allowed by ACL");
      EXPECT_EQ(answers["listen"], "Command plugin:event|listen not allowed by ACL");
    }
    // The handler count must not move, so no refused call reached the back end.
    EXPECT_EQ(page.control().handler_calls(), calls_before) << "no own command ran";
  });
  ASSERT_TRUE(ran) << ran.error();
  // start_monitoring never ran, so no pid file exists, and add_protected_path left the
  // configuration as first written.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "agent.pid"));
  EXPECT_EQ(read_file(home_.data_dir() / "config.json"), default_config(home_.path()));
}

}  // namespace
}  // namespace corvast_edr_gui::testing
