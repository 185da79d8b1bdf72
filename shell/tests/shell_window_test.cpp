// The shell with its real window and web view, under Xvfb on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <varnek_test/support.hpp>

#include "gtk/handle.hpp"
#include "harness.hpp"

namespace varnek_shell::testing {
namespace {

// The inline script records the bridge's type before the module runs, which shows whether the
// bridge exists at document start.
const char* const kIndexHtml = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>test page</title>
<script>window.bridgeAtStart = typeof window.__varnek_ipc__;</script>
<script type="module" crossorigin src="/assets/app.js"></script>
<link rel="stylesheet" crossorigin href="/assets/app.css">
</head><body><div id="app"></div></body></html>)";

const char* const kAppJs = R"(
window.moduleRan = true;
document.getElementById('app').textContent = 'mounted';
)";

const char* const kAppCss = "#app { color: rgb(25, 195, 125); }";

// Keys are the paths the page requests; the Files must outlive any shell made from them.
Files page_files() {
  Files f;
  f.add("/index.html", kIndexHtml).add("/assets/app.js", kAppJs).add("/assets/app.css", kAppCss);
  return f;
}

// A failed create throws, which ends the test with the shell's error text.
Shell make_shell(const Files& files, ShellSettings settings = test_settings()) {
  auto shell = Shell::create(std::move(settings), files.table(), main_window_grants());
  if (!shell) throw std::runtime_error(shell.error());
  return std::move(*shell);
}

std::string eval_ok(const Control& control, const std::string& script) {
  const auto result = control.eval(script);
  EXPECT_TRUE(result.has_value()) << script << "\n-> " << (result ? "" : result.error());
  // "<error>" stands in for a failed result, so the comparisons that follow fail readably.
  return result.value_or("<error>");
}

// A JSON string is also a valid JavaScript string literal, so any quotes and backslashes in the
// text are escaped.
std::string js_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// An async function body that invokes `cmd` with `args` (JS source) and returns
// {ok, value} or {ok: false, error} so that both outcomes read back as JSON. (The result's
// object keys come back in no particular order: compare parsed values.)
std::string invoke_script(const std::string& cmd, const std::string& args) {
  // The command name is quoted with js_text, while args is spliced in as JavaScript source.
  return "try { return {ok: true, value: await window.__varnek_ipc__.invoke(" + js_text(cmd) +
         ", " + args + ")}; } catch (e) { return {ok: false, error: e}; }";
}

std::string command_output(const std::string& command) {
  std::string out;
  // Reads all of the command's standard output; the result is empty if the command cannot be
  // started.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  return varnek_test::wait_for(done, timeout, 20ms);
}

TEST(ShellWindow, ModuleScriptRunsAndFilesCarryTheirTypes) {
  const auto files = page_files();
  auto shell = make_shell(files);
  run_shell(shell, test_handler(), [](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    EXPECT_EQ(control.uri(), "varnek://localhost/index.html");
    EXPECT_EQ(eval_ok(control, "return window.moduleRan === true"), "true");
    EXPECT_EQ(eval_ok(control, "return window.bridgeAtStart"), "\"object\"");
    EXPECT_EQ(eval_ok(control, "return document.getElementById('app').textContent"), "\"mounted\"");
    EXPECT_EQ(eval_ok(control, "return getComputedStyle(document.getElementById('app')).color"),
              "\"rgb(25, 195, 125)\"");
    EXPECT_EQ(
        eval_ok(control,
                "const r = await fetch('/assets/app.js'); return r.headers.get('content-type')"),
        "\"text/javascript\"");
    // An unknown path such as /favicon.png is answered with index.html, status 200 and text/html.
    EXPECT_EQ(
        eval_ok(control,
                "const r = await fetch('/favicon.png'); return [r.status, "
                "r.headers.get('content-type'), (await r.text()).startsWith('<!DOCTYPE html>')]"),
        "[200,\"text/html\",true]");
    // One window: a page opens no others.
    EXPECT_EQ(eval_ok(control, "return window.open('/index.html', '_blank') === null"), "true");
    // The bridge object is the only global the shell adds, and it cannot be replaced.
    EXPECT_EQ(eval_ok(control,
                      "window.__varnek_ipc__ = null; return typeof window.__varnek_ipc__.invoke"),
              "\"function\"");
  });
}

TEST(ShellBridge, InvokeRoundTripsThroughTheCheckAndTheHandler) {
  const auto files = page_files();
  auto shell = make_shell(files);
  run_shell(shell, test_handler(), [](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    struct Case {
      std::string cmd;
      std::string args;
      std::string expected;
    };
    // Echo's keys come back sorted, but the comparison is made on parsed values, so order does not
    // matter. A body of undefined reaches the handler as an empty object.
    const std::vector<Case> cases = {
        {"echo", "{b: 1, a: [1, 2], s: 'x'}", R"({"ok":true,"value":{"a":[1,2],"b":1,"s":"x"}})"},
        {"echo", "undefined", R"({"ok":true,"value":{}})"},
        {"fail", "{}", R"({"ok":false,"error":"boom"})"},
        {"nul", "{}", R"({"ok":false,"error":"a\u0000b"})"},
        {"echo", "{s: '\u65e5\u672c\u8a9e \u00d7', n: -2.5}",
         R"({"ok":true,"value":{"n":-2.5,"s":"日本語 ×"}})"},
        {"nope", "{}", R"({"ok":false,"error":"Command nope not found"})"},
        {"get_status ", "{}", R"({"ok":false,"error":"Command get_status  not found"})"},
        {"bytes", "new Uint8Array([1, 2, 3, 250])", R"({"ok":true,"value":4})"},
        {"bytes", "new Uint8Array([9, 9]).buffer", R"({"ok":true,"value":2})"},
        {"drop", "{}", R"({"ok":false,"error":"the call was dropped without an answer"})"},
        {"later", "{}", R"({"ok":true,"value":"from a thread"})"},
        {"plugin:window|set_focus", "{}",
         R"({"ok":false,"error":"Command plugin:window|set_focus not allowed by ACL"})"},
        {"plugin:app|app_hide", "{}",
         R"({"ok":false,"error":"Command plugin:app|app_hide not allowed by ACL"})"},
        {"plugin:window|title", "{}",
         R"({"ok":false,"error":"Command plugin:window|title not found"})"},
        {"plugin:event|listen", "{}",
         R"({"ok":false,"error":"invalid args for command plugin:event|listen: missing required key event"})"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(nlohmann::json::parse(eval_ok(control, invoke_script(c.cmd, c.args))),
                nlohmann::json::parse(c.expected))
          << c.cmd << " " << c.args;

    // Malformed messages straight to the handler get exactly one answer each: an error.
    const std::string raw =
        "const h = window.webkit.messageHandlers.varnek_ipc; const out = [];"
        "for (const m of [42, 'not json', '{}', '[1]', '{\"t\":1,\"u\":\"\",\"c\":\"echo\"}']) {"
        "  try { out.push('reply:' + await h.postMessage(m)); } catch (e) { out.push('error:' + "
        "e.message); } }"
        "return out;";
    const auto replies = nlohmann::json::parse(eval_ok(control, raw));
    ASSERT_EQ(replies.size(), 5U);
    for (const auto& r : replies)
      EXPECT_TRUE(r.get<std::string>().starts_with("reply:0invalid IPC message")) << r;
  });
}

TEST(ShellEvents, EventsFromAnotherThreadArriveInOrderWithTheirOwnText) {
  const auto files = page_files();
  auto shell = make_shell(files);
  // The app handle is taken before run and used from other threads while the shell runs.
  const AppHandle app = shell.app();
  run_shell(shell, test_handler(), [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    // callback registers a page function and gives the numeric handler; listen answers the event
    // id, kept for later checks.
    const std::string listen =
        "window.got = []; window.texts = [];"
        "const id = window.__varnek_ipc__.callback(e => { window.got.push(e); "
        "window.texts.push(JSON.stringify(e.payload)); });"
        "window.tickId = await window.__varnek_ipc__.invoke('plugin:event|listen', {event: 'tick', "
        "target: {kind: 'Any'}, handler: id});"
        "return typeof window.tickId";
    ASSERT_EQ(eval_ok(control, listen), "\"number\"");

    constexpr int count = 300;
    // 300 ticks come from one thread while this thread emits an event nobody listens to and a
    // payload that is not JSON; neither of those two may reach the page.
    std::thread emitter([&] {
      for (int i = 0; i < count; ++i)
        app.emit("tick",
                 R"({"z":)" + std::to_string(i) + R"(,"a":"last","m":{"y":1,"b":[true,null]}})");
    });
    app.emit("other-event", "{\"ignored\":true}");
    app.emit("tick", "not json at all");  // never reaches the page
    emitter.join();
    ASSERT_TRUE(wait_for_script(control, "return window.got.length >= " + std::to_string(count)));
    const auto texts = nlohmann::json::parse(eval_ok(control, "return window.texts"));
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(count));
    // Each payload arrives as exactly the text that was emitted, in emit order, with key order z,
    // a, m intact.
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(texts[static_cast<std::size_t>(i)].get<std::string>(),
                R"({"z":)" + std::to_string(i) + R"(,"a":"last","m":{"y":1,"b":[true,null]}})");
    // The event object has exactly the keys event, id and payload, and its id is the one listen
    // answered.
    EXPECT_EQ(
        eval_ok(
            control,
            "const e = window.got[0]; return [e.event, e.id === window.tickId, Object.keys(e)]"),
        R"(["tick",true,["event","id","payload"]])");
  });
}

TEST(ShellEvents, APayloadNestedTooDeeplyNeverLeavesTheShell) {
  const auto files = page_files();
  auto shell = make_shell(files);
  const AppHandle app = shell.app();
  run_shell(shell, test_handler(), [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    ASSERT_EQ(eval_ok(control,
                      "window.got = [];"
                      "const id = window.__varnek_ipc__.callback(e => window.got.push(e.payload));"
                      "await window.__varnek_ipc__.invoke('plugin:event|listen', {event: 'deep', "
                      "target: {kind: 'Any'}, handler: id}); return true"),
              "true");
    // Nesting 513 deep is refused, and so is 100,000 deep.
    for (const std::size_t levels : {513, 100'000})
      app.emit("deep", std::string(levels, '[') + std::string(levels, ']'));
    // 512 levels around a 1 are delivered: 512 + 1 + 512 = 1025 characters, the length checked
    // below.
    app.emit("deep", std::string(512, '[') + "1" + std::string(512, ']'));
    ASSERT_TRUE(wait_for_script(control, "return window.got.length >= 1"));
    EXPECT_EQ(eval_ok(control, "return [window.got.length, JSON.stringify(window.got[0]).length]"),
              "[1,1025]");
  });
}

TEST(ShellEvents, EverythingQueuedReachesThePageInOneEvaluationInOrder) {
  const auto files = page_files();
  auto shell = make_shell(files);
  const AppHandle app = shell.app();
  // "hold" keeps the UI thread busy until the driver lets go, so that events pile up.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // "hold" signals entered, then blocks the UI thread until release is set.
  CommandHandler handler = [&](Invocation& call) {
    if (call.name != "hold") return false;
    entered.set_value();
    released.wait();
    call.reply.resolve("null");
    return true;
  };
  run_shell(shell, handler, [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    // Every call records the evaluation it came in: a microtask ends each evaluation's count.
    const std::string setup =
        "const ipc = window.__varnek_ipc__; window.calls = []; window.evaluation = 0;"
        "let closing = false;"
        "const record = who => e => { window.calls.push({who, e, evaluation: window.evaluation});"
        "  if (!closing) { closing = true; queueMicrotask(() => { window.evaluation++; closing = "
        "false; }); } };"
        "window.ids = {};"
        "for (const [who, event] of [['a1', 'a'], ['a2', 'a'], ['b', 'b']])"
        "  window.ids[who] = await ipc.invoke('plugin:event|listen', {event, target: {kind: "
        "'Any'}, handler: ipc.callback(record(who))});"
        "return true";
    ASSERT_EQ(eval_ok(control, setup), "true");
    // The script's own answer queues behind "hold" on the UI thread: ask from a thread of its
    // own, and let go of the UI thread however this test ends.
    std::thread holder(
        [&] { (void)control.eval("window.__varnek_ipc__.invoke('hold'); return true"); });
    bool let_go = false;
    // std::exchange makes this a one-shot: setting a promise's value twice would throw.
    const auto let_go_once = [&] {
      if (!std::exchange(let_go, true)) release.set_value();
    };
    // Finally releases the UI thread and joins the holder even when an ASSERT returns early.
    // Otherwise the joinable thread's destructor would terminate the process, and the UI thread
    // would stay blocked.
    struct Finally {
      std::function<void()> fn;
      ~Finally() { fn(); }
    } finally{[&] {
      let_go_once();
      holder.join();
    }};
    // Events are emitted only after the UI thread is confirmed to be blocked, so they pile up.
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    constexpr int threads = 4;
    constexpr int per_thread = 150;
    std::vector<std::thread> emitters;
    for (int t = 0; t < threads; ++t)
      emitters.emplace_back([&app, t] {
        for (int i = 0; i < per_thread; ++i)
          app.emit(i % 3 == 2 ? "b" : "a",
                   R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}");
      });
    app.emit("nobody-listens", "1");
    // The non-JSON payload is dropped, and "nobody-listens" reaches no one.
    app.emit("a", "{not json");  // never reaches the page
    for (auto& e : emitters) e.join();
    // Releasing the UI thread only after every emitter has finished lets one evaluation carry the
    // whole backlog.
    let_go_once();

    constexpr int a_per_thread = per_thread - per_thread / 3;
    // Of 150 emits per thread, i % 3 == 2 sends 50 to "b" and the other 100 to "a". "a" has two
    // listeners, so each thread accounts for 2 × 100 + 50 = 250 calls, and four threads give 1000.
    const int expected_calls = threads * (2 * a_per_thread + per_thread / 3);
    ASSERT_TRUE(wait_for_script(control,
                                "return window.calls.length >= " + std::to_string(expected_calls)));
    // The calls are walked one emission at a time. Each thread's i must rise by one. Each
    // emission's group must be a1 then a2 for "a", or b alone for "b", with matching event and id.
    // The listeners share the payload object but get separate event objects.
    const std::string summary = R"JS(
      const calls = window.calls;
      const out = {evaluations: [...new Set(calls.map(c => c.evaluation))], faults: [],
                   perThread: [0, 0, 0, 0]};
      const next = [0, 0, 0, 0];
      for (let k = 0; k < calls.length; ) {
        const c = calls[k];
        const {t, i} = c.e.payload;
        if (i !== next[t]) out.faults.push(`thread ${t}: ${i} where ${next[t]} was due`);
        next[t] = i + 1;
        out.perThread[t]++;
        const event = i % 3 === 2 ? 'b' : 'a';
        const whos = event === 'a' ? ['a1', 'a2'] : ['b'];
        for (const [n, who] of whos.entries()) {
          const d = calls[k + n];
          if (!d || d.who !== who || d.e.event !== event || d.e.id !== window.ids[who] ||
              d.e.payload !== c.e.payload || Object.keys(d.e).join() !== 'event,id,payload')
            out.faults.push(`call ${k + n}: not ${who} of ${JSON.stringify(c.e.payload)}`);
          if (n > 0 && d && d.e === c.e) out.faults.push(`call ${k + n}: shares its event object`);
        }
        k += whos.length;
      }
      out.calls = calls.length;
      return out;
    )JS";
    const auto result = nlohmann::json::parse(eval_ok(control, summary));
    EXPECT_EQ(result["calls"], expected_calls);
    EXPECT_EQ(result["perThread"],
              nlohmann::json::array({per_thread, per_thread, per_thread, per_thread}));
    EXPECT_EQ(result["faults"], nlohmann::json::array());
    // All 1000 calls have to come from a single evaluation.
    EXPECT_EQ(result["evaluations"].size(), 1U) << "evaluations that delivered events";
  });
}

TEST(ShellEvents, PageEmitsReachListenersAndUnlistenStopsThem) {
  const auto files = page_files();
  auto shell = make_shell(files);
  const AppHandle app = shell.app();
  run_shell(shell, test_handler(), [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    const std::string setup =
        "const ipc = window.__varnek_ipc__; window.seen = [];"
        "const h1 = ipc.callback(e => window.seen.push('any:' + JSON.stringify(e.payload)));"
        "const h2 = ipc.callback(e => window.seen.push('main:' + JSON.stringify(e.payload)));"
        "window.id1 = await ipc.invoke('plugin:event|listen', {event: 'ping', target: {kind: "
        "'Any'}, handler: h1});"
        "window.id2 = await ipc.invoke('plugin:event|listen', {event: 'ping', target: {kind: "
        "'WebviewWindow', label: 'main'}, handler: h2});"
        "await ipc.invoke('plugin:event|emit', {event: 'ping', payload: {k: 2, a: 1}});"
        "await ipc.invoke('plugin:event|emit_to', {target: {kind: 'WebviewWindow', label: "
        "'elsewhere'}, event: 'ping', payload: 'lost'});"
        "await ipc.invoke('plugin:event|emit_to', {target: {kind: 'WebviewWindow', label: 'main'}, "
        "event: 'ping', payload: 3});"
        "return true";
    ASSERT_EQ(eval_ok(control, setup), "true");
    ASSERT_TRUE(wait_for_script(control, "return window.seen.length >= 4"));
    // Each emission reaches the Any listener first, then the "main" one. The emit_to aimed at
    // "elsewhere" reaches neither.
    EXPECT_EQ(eval_ok(control, "return window.seen"),
              R"(["any:{\"k\":2,\"a\":1}","main:{\"k\":2,\"a\":1}","any:3","main:3"])");

    // The page's stop function: forget the handler, then unlisten.
    ASSERT_EQ(eval_ok(control,
                      "await window.__varnek_ipc__.invoke('plugin:event|unlisten', {event: 'ping', "
                      "eventId: window.id1});"
                      "await window.__varnek_ipc__.invoke('plugin:event|unlisten', {event: 'ping', "
                      "eventId: window.id2});"
                      "window.seen = []; return true"),
              "true");
    // Nobody is listening for this one, so it is lost. Emissions arrive in order, so had it
    // reached a handler, that handler would have run before "fresh".
    app.emit("ping", "1");
    ASSERT_EQ(eval_ok(control,
                      "const h = window.__varnek_ipc__.callback(() => window.seen.push('fresh'));"
                      "await window.__varnek_ipc__.invoke('plugin:event|listen', {event: 'ping', "
                      "target: {kind: 'Any'}, handler: h});"
                      "return true"),
              "true");
    // Only the fresh listener is registered by now, so "2" is the only emission that can push into
    // seen.
    app.emit("ping", "2");
    ASSERT_TRUE(wait_for_script(control, "return window.seen.length >= 1"));
    EXPECT_EQ(eval_ok(control, "return window.seen"), R"(["fresh"])");
  });
}

TEST(ShellEvents, ReloadForgetsTheOldPagesListeners) {
  const auto files = page_files();
  auto shell = make_shell(files);
  const AppHandle app = shell.app();
  std::atomic<int> probes{0};
  // Counts calls to "probe". Only the listener registered before the reload makes them.
  CommandHandler handler = [&](Invocation& call) {
    if (call.name != "probe") return false;
    ++probes;
    call.reply.resolve("null");
    return true;
  };
  run_shell(shell, handler, [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    ASSERT_EQ(
        eval_ok(
            control,
            "const h = window.__varnek_ipc__.callback(() => window.__varnek_ipc__.invoke('probe'));"
            "await window.__varnek_ipc__.invoke('plugin:event|listen', {event: 'x', target: {kind: "
            "'Any'}, handler: h});"
            "return true"),
        "true");
    // A reload starts a new page; the old page's listener must not be reached afterwards.
    control.reload();
    ASSERT_TRUE(control.wait_loaded(30s));
    // The streamed diagnostics are evaluated only if the expectation fails.
    EXPECT_EQ(eval_ok(control, "return window.moduleRan === true"), "true")
        << eval_ok(control,
                   "return [document.readyState, location.href, window.bridgeAtStart, "
                   "document.getElementById('app').textContent, "
                   "performance.getEntriesByType('resource').map(e => e.name), "
                   "performance.getEntriesByType('navigation').map(e => e.type)]");
    // A listener of the new page, to know when the event has passed.
    ASSERT_EQ(
        eval_ok(control,
                "window.after = 0; const h = window.__varnek_ipc__.callback(() => window.after++);"
                "await window.__varnek_ipc__.invoke('plugin:event|listen', {event: 'x', target: "
                "{kind: 'Any'}, handler: h});"
                "return true"),
        "true");
    // The new page's listener shows that the emission has been delivered. Only then is the probe
    // count checked, and it must still be 0.
    app.emit("x", "null");
    ASSERT_TRUE(wait_for_script(control, "return window.after === 1"));
    EXPECT_EQ(probes.load(), 0);
  });
}

// Sets environment variables for one scope (nullptr removes one), and puts them back after.
class ScopedEnv {
 public:
  // Each old value is saved before it is changed: nullopt means it was unset, so the destructor
  // unsets it again.
  explicit ScopedEnv(const std::map<std::string, const char*>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name.c_str(), value, 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Each name appears once, because the values come from a map, so the order of restoring does not
  // matter.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ShellLocale, TheWebViewFormatsInARealLocaleEvenWhenTheProcessHasOnlyCOrPosix) {
  struct Case {
    const char* lc_all;
    const char* lang;
    const char* language;
    const char* expected;  // navigator.language, then a grouped count and the default locale
  };
  const char* const english = R"(["en-US","1,234,567","en-US"])";
  // C, POSIX, C.UTF-8 and an empty environment all fall back to en-US. A German LANG groups digits
  // with dots. A LANGUAGE list's first entry, ja_JP, wins over LANG=C.
  for (const auto& c : std::initializer_list<Case>{
           {"C", nullptr, nullptr, english},
           {nullptr, "POSIX", nullptr, english},
           {nullptr, "C.UTF-8", nullptr, english},
           {nullptr, nullptr, nullptr, english},
           {nullptr, "de_DE.UTF-8", nullptr, R"(["de-DE","1.234.567","de-DE"])"},
           {nullptr, "C", "ja_JP:en", R"(["ja-JP","1,234,567","ja-JP"])"}}) {
    // LC_MESSAGES is cleared in every case, so no value from outside can change the result.
    const ScopedEnv env({{"LC_ALL", c.lc_all},
                         {"LC_MESSAGES", nullptr},
                         {"LANG", c.lang},
                         {"LANGUAGE", c.language}});
    const auto files = page_files();
    auto shell = make_shell(files);
    run_shell(shell, test_handler(), [&](const Control& control) {
      ASSERT_TRUE(control.wait_loaded(30s));
      EXPECT_EQ(eval_ok(control,
                        "return [navigator.language, (1234567).toLocaleString(), "
                        "Intl.DateTimeFormat().resolvedOptions().locale]"),
                c.expected)
          << "LC_ALL=" << (c.lc_all ? c.lc_all : "") << " LANG=" << (c.lang ? c.lang : "")
          << " LANGUAGE=" << (c.language ? c.language : "");
    });
  }
}

TEST(ShellStorage, LocalStorageSurvivesARestart) {
  // The two children share this process's home: one writes localStorage, the next reads it.
  ASSERT_EQ(run_child("storage-write"), 0);
  ASSERT_EQ(run_child("storage-read"), 0);
  // The reading child writes the value's JSON text plus a newline.
  EXPECT_EQ(varnek_test::read_file(test_home() + "/storage-read.txt"), "\"en\"\n");
  // The web view's data lives under the program's name in the XDG data folder.
  EXPECT_TRUE(std::filesystem::is_directory(test_home() + "/.local/share/varnek-shell-test"));
}

TEST(ShellSecurity, PageOfAnotherOriginCallsNothing) {
  const std::string remote_page = "<!DOCTYPE html><html><body>remote</body></html>";
  HttpServer server(std::map<std::string, std::string>{{"/page.html", remote_page}});
  const auto files = page_files();
  auto shell = make_shell(files);
  run_shell(shell, test_handler(), [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    control.load(server.origin() + "/page.html");
    ASSERT_TRUE(control.wait_loaded(30s));
    ASSERT_EQ(control.uri(), server.origin() + "/page.html");
    // The grants are only for local pages, so every command is refused by the ACL here, even the
    // granted event commands.
    for (const std::string cmd : {"echo", "get_status", "plugin:event|listen", "plugin:event|emit"})
      EXPECT_EQ(
          nlohmann::json::parse(eval_ok(control, invoke_script(cmd, "{event: 'x', handler: 1}"))),
          nlohmann::json::parse(R"({"ok":false,"error":"Command )" + cmd +
                                R"( not allowed by ACL"})"));
  });
  // A fresh Control made after the run reads the handler's call count, which must be 0.
  EXPECT_EQ(Control(shell).handler_calls(), 0U);
}

TEST(ShellSecurity, NothingButThePagesOwnOriginIsLoadedIntoTheWindow) {
  HttpServer server(std::map<std::string, std::string>{{"/page.html", "<p>remote</p>"}});
  Files files = page_files();
  files.add("/other.html", "<!DOCTYPE html><html><body>other</body></html>");
  auto shell = make_shell(files);
  const std::string remote = js_text(server.origin() + "/page.html");
  struct Way {
    std::string name;
    std::string script;
  };
  // Each way tries to take the top frame to another origin: by script, by a link, by a form, or by
  // an address that only looks like the page's own.
  const std::vector<Way> ways = {
      {"assign", "location.href = " + remote},
      {"replace", "location.replace(" + remote + ")"},
      {"top_link", "const a = document.createElement('a'); a.href = " + remote +
                       "; a.target = '_top'; document.body.append(a); a.click()"},
      {"form", "const f = document.createElement('form'); f.action = " + remote +
                   "; document.body.append(f); f.submit()"},
      // Addresses that begin with the page's origin but name another.
      {"look_alike_host", "location.href = 'varnek://localhost.example/'"},
      {"user_info", "location.href = 'varnek://localhost@x/'"},
  };
  run_shell(shell, test_handler(), [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    const std::string start = control.uri();
    ASSERT_EQ(eval_ok(control, "window.marker = 7; return true"), "true");
    for (const Way& way : ways) {
      // The refusal counter only grows, so each way is judged by whether it rises above its value
      // from before.
      const auto before = control.refused_navigations();
      // The script returns true before any navigation happens; the refusal is then waited for.
      eval_ok(control, way.script + "; return true");
      EXPECT_TRUE(wait_until([&] { return control.refused_navigations() > before; }))
          << way.name << ": not refused";
      EXPECT_EQ(control.uri(), start) << way.name;
      // The page was never unloaded.
      EXPECT_EQ(eval_ok(control, "return window.marker"), "7") << way.name;
    }
    // A refused navigation never reaches the server.
    EXPECT_TRUE(server.requests().empty());
    // Pages of its own origin still open.
    eval_ok(control, "location.href = '/other.html'; return true");
    // A same-origin address still navigates normally.
    EXPECT_TRUE(wait_until([&] { return control.uri() == "varnek://localhost/other.html"; }));
  });
}

// A frame's script that tries every way to the bridge and reports to its parent.
const char* const kAttackHtml = R"(<!DOCTYPE html><html><body><script>
(async () => {
  const report = m => parent.postMessage(m, '*');
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnek_ipc;
  if (!h) { report('no handler'); } else {
    for (const m of [
      '{"t":"guess","u":"varnek://localhost/frames.html","c":"echo","a":{}}',
      '{"t":"guess","u":"varnek://localhost/frames.html","c":"plugin:event|listen","a":{"event":"x","handler":1}}']) {
      try { report('reply:' + await h.postMessage(m)); } catch (e) { report('error:' + e.message); }
    }
  }
  try { await parent.__varnek_ipc__.invoke('echo', {}); report('reached the parent'); }
  catch (e) { report('parent closed'); }
})();
</script></body></html>)";

TEST(ShellSecurity, FramesOfAnotherOriginCannotCallAnything) {
  HttpServer server(std::map<std::string, std::string>{{"/attack.html", kAttackHtml}});
  // Three frames: one from the other origin, one of our own file sandboxed into an opaque origin,
  // and one plain same-origin frame.
  const std::string frames_html =
      "<!DOCTYPE html><html><body><script>window.results = [];"
      "window.addEventListener('message', e => window.results.push(String(e.data)));</script>"
      "<iframe id='remote' src='" +
      server.origin() +
      "/attack.html'></iframe>"
      "<iframe id='sandboxed' sandbox='allow-scripts' src='/attack.html'></iframe>"
      "<iframe id='plain' src='/plain.html'></iframe>"
      "</body></html>";
  Files files = page_files();
  files.add("/frames.html", frames_html).add("/attack.html", kAttackHtml);
  files.add("/plain.html", "<!DOCTYPE html><html><body>plain</body></html>");
  auto shell = make_shell(files);
  run_shell(shell, test_handler(), [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    control.load("varnek://localhost/frames.html");
    ASSERT_TRUE(control.wait_loaded(30s));
    // The sandboxed frame has an opaque origin although its file is ours: three reports.
    ASSERT_TRUE(wait_for_script(control, "return window.results.length >= 3"));
    const auto results = nlohmann::json::parse(eval_ok(control, "return window.results"));
    // Only the sandboxed frame reports. Both direct posts get ACL refusals, and it cannot reach
    // the parent's bridge.
    EXPECT_EQ(results, nlohmann::json::parse(R"([
      "reply:0Command echo not allowed by ACL",
      "reply:0Command plugin:event|listen not allowed by ACL",
      "parent closed"])"));
    // The frame of the other origin was never even fetched.
    for (const auto& path : server.requests()) EXPECT_NE(path, "/attack.html");
    // The top page's bridge is still in place.
    EXPECT_EQ(eval_ok(control, "return window.__varnek_ipc__ !== undefined"), "true");
    // The bridge object is put into the top frame only, even for frames of our own origin.
    EXPECT_EQ(eval_ok(control,
                      "const w = document.getElementById('plain').contentWindow;"
                      "return [w.document.body.textContent, typeof w.__varnek_ipc__]"),
              R"(["plain","undefined"])");
  });
  // No call from any frame ever got as far as the command handler.
  EXPECT_EQ(Control(shell).handler_calls(), 0U);
}

TEST(ShellSecurity, LocalTopPageWithAGuessedTokenCallsNothing) {
  const auto files = page_files();
  auto shell = make_shell(files);
  run_shell(shell, test_handler(), [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    // The page itself, local and in the top frame, goes round the bridge with its own tokens.
    const std::string forged =
        "const h = window.webkit.messageHandlers.varnek_ipc; const out = [];"
        "for (const t of ['guess', '', '0'.repeat(64)])"
        "  for (const c of ['echo', 'plugin:event|listen'])"
        "    out.push(String(await h.postMessage("
        "        JSON.stringify({t, u: location.href, c, a: {event: 'x', handler: 1}}))));"
        "return out;";
    const auto replies = nlohmann::json::parse(eval_ok(control, forged));
    ASSERT_EQ(replies.size(), 6U) << replies;
    for (std::size_t i = 0; i < replies.size(); ++i)
      EXPECT_EQ(replies[i], i % 2 == 0 ? "0Command echo not allowed by ACL"
                                       : "0Command plugin:event|listen not allowed by ACL");
    // The same call through the bridge, with the run's token, is admitted.
    EXPECT_EQ(eval_ok(control,
                      "return typeof await window.__varnek_ipc__.invoke('plugin:event|listen', "
                      "{event: 'x', handler: 1})"),
              "\"number\"");
  });
  EXPECT_EQ(Control(shell).handler_calls(), 0U);
}

// The cache folder, where the compiled frame rule is kept, cannot be written: the page opens all
// the same, and a frame of another origin is still never fetched (by the rule compiled into a
// private folder, or by the navigation policy when there is nowhere to compile it).
TEST(ShellFrames, ThePageOpensWhenTheCacheFolderCannotBeWritten) {
  // Each mode runs in a child, because the environment has to be changed before GLib reads it. A
  // 77 is reported as a failure rather than silently passed over.
  for (const std::string mode : {"frames-cache-is-a-file", "frames-cache-read-only",
                                 "frames-home-cannot-be-made", "frames-nowhere-to-compile"}) {
    const int code = run_child(mode);
    if (code == 77) {
      ADD_FAILURE() << mode << ": the folder could not be made read-only for the child";
      continue;
    }
    EXPECT_EQ(code, 0) << mode;
  }
}

// What xwininfo says about the window of that title. xwininfo and xprop walk the whole tree, and
// other tests' windows may vanish meanwhile: the window is looked up until one walk succeeds, and
// then asked about by its id.
std::string x_window_info(const std::string& title) {
  std::string info;
  // Whether the wait succeeded is not checked here: a reply without a window id yields an empty
  // id, which the caller's ASSERT catches.
  wait_until([&] {
    info = command_output("xwininfo -name '" + title + "' 2>/dev/null");
    return info.find("Window id: ") != std::string::npos;
  });
  return info;
}

// The window's id in xwininfo's text; empty when there is none.
std::string x_window_id(const std::string& info) {
  const auto label = info.find("Window id: ");
  if (label == std::string::npos) return {};
  // 11 is the length of "Window id: ".
  const auto at = label + 11;
  // The id runs up to the next space.
  return info.substr(at, info.find(' ', at) - at);
}

TEST(ShellWindow, TitleSizeAndClassReadBackFromX) {
  // The process id keeps the title unique among other test processes on the same display.
  const std::string title = "Shell Test " + std::to_string(::getpid());
  const auto files = page_files();
  auto shell = make_shell(files, test_settings(title));
  run_shell(shell, test_handler(), [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    const std::string info = x_window_info(title);
    const std::string id = x_window_id(info);
    ASSERT_FALSE(id.empty()) << info;
    EXPECT_NE(info.find("Width: 1100"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 760"), std::string::npos) << info;
    // Centred on the screen when it first opens (the test display is 1920x1080).
    const std::string root = command_output("xwininfo -root");
    // stoi reads the digits that follow the label. A missing label gives -1.
    const auto number_after = [](const std::string& text, const std::string& label) {
      const auto at = text.find(label);
      return at == std::string::npos ? -1 : std::stoi(text.substr(at + label.size()));
    };
    const int screen_width = number_after(root, "Width: ");
    const int screen_height = number_after(root, "Height: ");
    // Centring is checked only when the screen can hold the window: on 1920x1080 that means X 410
    // and Y 160.
    if (screen_width >= 1100 && screen_height >= 760) {
      EXPECT_EQ(number_after(info, "Absolute upper-left X: "), (screen_width - 1100) / 2) << info;
      EXPECT_EQ(number_after(info, "Absolute upper-left Y: "), (screen_height - 760) / 2) << info;
    }
    const std::string props =
        command_output("xprop -id " + id + " WM_CLASS WM_NORMAL_HINTS _NET_WM_NAME");
    EXPECT_NE(props.find("\"varnek-shell-test\""), std::string::npos) << props;
    // The minimum size comes from the settings' 860 by 560.
    EXPECT_NE(props.find("minimum size: 860 by 560"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"" + title + "\""), std::string::npos)
        << props;
    // The page's viewport matches the window's inner size exactly.
    EXPECT_EQ(eval_ok(control, "return [window.innerWidth, window.innerHeight]"), "[1100,760]");
  });
}

// The window's frame is drawn in the toolkit's dark variant when the window's theme is dark, and
// in the system's choice when it has none, whatever the page looks like (a dark page gets only
// the toolkit's pop-ups over it in its colours). GTK tells the window manager the variant on the
// window. The test display has no settings of its own, so the system's choice is light.
TEST(ShellWindow, TheWindowVariantIsItsOwnThemeOrTheSystems) {
  const auto page = [](const char* background) {
    return std::string("<!DOCTYPE html><html><head><style>body { background: ") + background +
           "; }</style></head><body>page</body></html>";
  };
  Files files;
  files.add("/dark.html", page("#070807")).add("/light.html", page("rgb(250, 250, 250)"));
  struct Case {
    std::optional<Theme> theme;
    const char* first_page;
    bool first_dark;
    const char* second_page;
    bool second_dark;
  };
  // With no theme, or with Light, the frame stays light even over a dark page. With Dark, it is
  // dark over both pages.
  for (const Case& c : {Case{std::nullopt, "dark.html", false, "light.html", false},
                        Case{Theme::Light, "dark.html", false, "light.html", false},
                        Case{Theme::Dark, "light.html", true, "dark.html", true}}) {
    const std::string title = "Shell Theme " + std::to_string(::getpid());
    auto settings = test_settings(title);
    settings.window.theme = c.theme;
    settings.window.start_page = c.first_page;
    auto shell = make_shell(files, std::move(settings));
    run_shell(shell, test_handler(), [&](const Control& control) {
      ASSERT_TRUE(control.wait_loaded(30s));
      const std::string info = x_window_info(title);
      const std::string id = x_window_id(info);
      ASSERT_FALSE(id.empty()) << info;
      // Reads the GTK variant hint from X each time it is called, so it can be polled.
      const auto dark = [&] {
        return command_output("xprop -id " + id + " _GTK_THEME_VARIANT").find("\"dark\"") !=
               std::string::npos;
      };
      const auto settles_at = [&](bool expected) {
        // A turn of the page's script queue after the load, so that a look at the page made
        // when it finished loading has answered.
        eval_ok(control, "return 1");
        return wait_until([&] { return dark() == expected; });
      };
      EXPECT_TRUE(settles_at(c.first_dark)) << c.first_page;
      control.load(std::string("varnek://localhost/") + c.second_page);
      ASSERT_TRUE(control.wait_loaded(30s));
      EXPECT_TRUE(settles_at(c.second_dark)) << c.second_page;
    });
  }
}

// ----- the tray item, as a tray host on the session bus sees it ---------------------------------

using gtk::Handle;
using gtk::ObjectPtr;
using gtk::VariantPtr;

// The connection is adopted and is null when there is no session bus; the tray test checks for
// that first.
struct Bus {
  const ObjectPtr<GDBusConnection> connection =
      ObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));

  // The first bus name that starts with `prefix`, or empty.
  [[nodiscard]] std::string name_with_prefix(const std::string& prefix) const {
    // Asks the bus daemon for every name, waiting at most 5000 ms. A failed call gives no reply,
    // and the result is empty.
    const VariantPtr reply(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr));
    std::string found;
    if (!reply) return found;
    Handle<GVariantIter, g_variant_iter_free> names;
    g_variant_get(reply.get(), "(as)", names.out());
    const gchar* name = nullptr;
    while (g_variant_iter_next(names.get(), "&s", &name))
      if (found.empty() && std::string_view(name).starts_with(prefix)) found = name;
    return found;
  }

  // One property of the item, or null.
  [[nodiscard]] VariantPtr property(const std::string& name, const char* key) const {
    // Properties.Get on /StatusNotifierItem for the item interface; the value is unwrapped from
    // its variant.
    const VariantPtr reply(g_dbus_connection_call_sync(
        connection.get(), name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", key), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    VariantPtr value;
    if (reply) g_variant_get(reply.get(), "(v)", value.out());
    return value;
  }
};

TEST(ShellTray, TheRunPublishesTheItemUntilTheWindowCloses) {
  Bus bus;
  ASSERT_TRUE(bus.connection) << "no session bus";
  ShellSettings settings = test_settings();
  TraySettings tray;
  tray.id = "main-tray";
  tray.tooltip = "Shell Test";
  tray.icon_width = 32;
  tray.icon_height = 32;
  // 32 × 32 pixels × 4 bytes is 4096 bytes of RGBA, every pixel the page's green at full alpha.
  tray.icon_rgba.assign(32 * 32 * 4, 0);
  for (std::size_t i = 0; i < tray.icon_rgba.size(); i += 4) {
    tray.icon_rgba[i] = 25;
    tray.icon_rgba[i + 1] = 195;
    tray.icon_rgba[i + 2] = 125;
    tray.icon_rgba[i + 3] = 255;
  }
  settings.tray = tray;
  const auto files = page_files();
  auto shell = make_shell(files, settings);
  // The item's bus name carries this process's id followed by a dash, so items from other
  // processes do not match.
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
  run_shell(shell, test_handler(), [&](const Control& control) {
    ASSERT_TRUE(control.wait_loaded(30s));
    std::string name;
    ASSERT_TRUE(wait_until([&] { return !(name = bus.name_with_prefix(prefix)).empty(); }));

    const VariantPtr id = bus.property(name, "Id");
    ASSERT_TRUE(id);
    EXPECT_STREQ(g_variant_get_string(id.get(), nullptr), "main-tray");

    const VariantPtr tooltip = bus.property(name, "ToolTip");
    ASSERT_TRUE(tooltip);
    // The tooltip is icon name, pixmaps, title and text; child 2 is the title.
    ASSERT_STREQ(g_variant_get_type_string(tooltip.get()), "(sa(iiay)ss)");
    const gchar* text = nullptr;
    g_variant_get_child(tooltip.get(), 2, "&s", &text);  // the tooltip's title
    EXPECT_STREQ(text, "Shell Test");

    const VariantPtr pixmaps = bus.property(name, "IconPixmap");
    ASSERT_TRUE(pixmaps);
    // Exactly one pixmap, 32 by 32, holding 4096 bytes.
    ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1U);
    const VariantPtr first(g_variant_get_child_value(pixmaps.get(), 0));
    gint32 width = 0, height = 0;
    g_variant_get_child(first.get(), 0, "i", &width);
    g_variant_get_child(first.get(), 1, "i", &height);
    const VariantPtr bytes(g_variant_get_child_value(first.get(), 2));
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    EXPECT_EQ(g_variant_n_children(bytes.get()), 32U * 32U * 4U);
  });
  // Once run has returned, the item's bus name goes away.
  EXPECT_TRUE(wait_until([&] { return bus.name_with_prefix(prefix).empty(); }));
}

// The child starts without DISPLAY and WAYLAND_DISPLAY, and exits 0 only when run fails with a
// non-empty error text.
TEST(ShellRun, NoDisplayIsAnErrorText) { EXPECT_EQ(run_child("no-display", true), 0); }

TEST(ShellRun, CreateRefusesAWindowWithoutALabel) {
  ShellSettings settings = test_settings();
  settings.window.label.clear();
  // Creation is refused before any assets or grants are looked at.
  const auto shell = Shell::create(std::move(settings), {}, {});
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error(), "the window has no label");
}

// ----- children ------------------------------------------------------------------------------

int child_storage(bool write) {
  // Runs the shell for one localStorage write or read, driven from a second thread.
  const auto files = page_files();
  auto shell = make_shell(files);
  std::string value = "<none>";
  const Control control(shell);
  std::thread driver([&] {
    if (control.wait_loaded(30s)) {
      const auto result = control.eval(
          write ? "localStorage.setItem('locale', 'en'); return localStorage.getItem('locale')"
                : "return localStorage.getItem('locale')");
      // The value is the eval's JSON text, or "error: " followed by the error.
      value = result ? *result : "error: " + result.error();
    }
    control.close();
  });
  const auto ran = shell.run(test_handler());
  driver.join();
  if (!ran) return 2;
  if (!write) {
    varnek_test::write_file(test_home() + "/storage-read.txt", value + "\n");
  }
  // The program ends with _Exit right after the run: storage must be safe by then.
  if (write) std::_Exit(value != "\"en\"" ? 3 : 0);
  // Only the read path gets this far.
  return write && value != "\"en\"" ? 3 : 0;
}

// Drops the capabilities that let root write where file modes forbid it, here and in every
// program it starts; false when they cannot be dropped.
bool bind_by_file_modes() {
  // A process that is not root is already bound by the file modes.
  if (::geteuid() != 0) return true;
  const int caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
  // Dropping the capabilities from the bounding set keeps programs started later from gaining them
  // again.
  for (const int cap : caps) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Capability version 3 uses two 32-bit slots: cap / 32 picks the slot and cap % 32 picks the bit
  // to clear.
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : caps) {
    const auto bit = ~(1u << (cap % 32));
    data[cap / 32].effective &= bit;
    data[cap / 32].permitted &= bit;
    data[cap / 32].inheritable &= bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Where the cache folder cannot be written, set up before GLib reads the environment: 0 when
// it is in place, 77 when the folder cannot be made read-only for this process.
int unwritable_cache(const std::string& mode) {
  // Each mode gets a folder of its own under the home.
  const std::string base = test_home() + "/" + mode;
  std::filesystem::create_directories(base);
  if (mode == "frames-cache-is-a-file" || mode == "frames-nowhere-to-compile") {
    // The cache path names a regular file, so no cache folder can be made there.
    varnek_test::write_file(base + "/cache", "not a folder");
    ::setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
    // Not even a private temporary folder can be made: the page opens without the rule.
    if (mode == "frames-nowhere-to-compile") ::setenv("TMPDIR", (base + "/cache").c_str(), 1);
  } else if (mode == "frames-cache-read-only") {
    std::filesystem::create_directories(base + "/cache");
    std::filesystem::permissions(
        base + "/cache", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // If the probe folder can still be made, the read-only setting has no effect for this process,
    // so the mode returns 77.
    if (!bind_by_file_modes() || ::mkdir((base + "/cache/probe").c_str(), 0700) == 0) return 77;
    ::setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  } else {
    // A home below a regular file: nothing under it can ever be made.
    varnek_test::write_file(base + "/file", "not a folder");
    ::setenv("HOME", (base + "/file/home").c_str(), 1);
    // Without these variables, every XDG folder is worked out under the home, which cannot be
    // created.
    for (const char* name :
         {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      ::unsetenv(name);
  }
  return 0;
}

// code records how far the child got: 10 before the load, 11 to 13 at later steps. It is 0 only
// when the page ran, the frames page reported, and /attack.html was never requested.
int child_frames(const std::string& mode) {
  if (const int code = unwritable_cache(mode); code != 0) return code;
  HttpServer server(std::map<std::string, std::string>{{"/attack.html", kAttackHtml}});
  Files files = page_files();
  files.add("/frames.html",
            "<!DOCTYPE html><html><body><script>window.results = [];"
            "window.addEventListener('message', e => window.results.push(String(e.data)));"
            "</script><iframe src='" +
                server.origin() +
                "/attack.html'></iframe><iframe sandbox='allow-scripts' src='/attack.html'>"
                "</iframe></body></html>");
  files.add("/attack.html", kAttackHtml);
  auto shell = make_shell(files);
  const Control control(shell);
  int code = 10;
  std::thread driver([&] {
    // close returns void, so it can be returned from the lambda directly.
    if (!control.wait_loaded(30s)) return control.close();
    code = 11;
    const auto ran = control.eval("return window.moduleRan === true");
    if (!ran || *ran != "true") return control.close();
    code = 12;
    control.load("varnek://localhost/frames.html");
    if (!control.wait_loaded(30s) || !wait_for_script(control, "return window.results.length >= 3"))
      return control.close();
    code = 13;
    const auto requests = server.requests();
    // 0 only when the frame's path is absent from the server's record.
    if (std::find(requests.begin(), requests.end(), "/attack.html") == requests.end()) code = 0;
    control.close();
  });
  const auto ran = shell.run(test_handler());
  driver.join();
  // A failed run prints the mode and its error, then returns 2.
  if (!ran) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), ran.error().c_str());
    return 2;
  }
  return code;
}

int child_no_display() {
  const auto files = page_files();
  auto shell = make_shell(files);
  const auto ran = shell.run(test_handler());
  if (ran) return 1;
  // Success means run refused with a non-empty text; a run that succeeds gives 1.
  return ran.error().empty() ? 2 : 0;
}

}  // namespace
}  // namespace varnek_shell::testing

int main(int argc, char** argv) {
  using namespace varnek_shell::testing;
  // The home is set before anything else, so both child modes and tests use it.
  prepare_home();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--child=storage-write") return child_storage(true);
    if (arg == "--child=storage-read") return child_storage(false);
    if (arg == "--child=no-display") return child_no_display();
    // substr(8) strips "--child=", leaving the mode name, such as "frames-cache-read-only".
    if (arg.starts_with("--child=frames-")) return child_frames(std::string(arg.substr(8)));
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Only the process that made the home removes it; children leave their parent's home alone.
  if (!std::getenv("VARNEK_SHELL_TEST_HOME")) {
    // The web view's helper processes may still be writing there for a moment as they end.
    std::error_code error;
    // Removal is retried up to 50 times, 20 ms apart, roughly a second in all.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::filesystem::remove_all(test_home(), error);
      if (!error) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  return status;
}
