/*
 * Tests dispatch_call, which takes one raw message from a page and gives exactly one answer
 * through the Reply it is handed. The message is parsed first. It counts as local only if it
 * carries the Gate's token, its document lies under the varnek origin and so does the top-level
 * view. After the ACL check, built-in event commands run against the Registry and other names go
 * to the application's handler. Dispatched reports whether the handler was reached and any
 * emission an emit produced.
 */
#include "dispatch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "varnek_shell/shell.hpp"

namespace varnek_shell::dispatch {
namespace {

using ojson = nlohmann::ordered_json;

// The shell's secret in these tests; is_local_call requires an exact match of all 64 characters.
const std::string token(64, 'a');
constexpr std::string_view kLocalPage = "varnek://localhost/index.html";
constexpr std::string_view kRemotePage = "http://127.0.0.1:8080/page.html";

// Grants only for local "main", the label the Fixture's Gate carries.
GrantTable grants() {
  GrantTable table;
  // "plugin:window|title" and "plugin:event|nope" are granted but the shell runs neither.
  for (const char* id : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                         "plugin:event|emit_to", "plugin:event|nope", "plugin:window|title"})
    table.allowed[id] = {GrantRecord{OriginKind::Local, "", {"main"}, {}, std::nullopt}};
  return table;
}

// A message as the injected script sends it; `args` is JSON text, or base64 with `bytes`.
std::string message(std::string_view t, std::string_view document, std::string_view command,
                    std::string_view args = "{}", bool bytes = false) {
  // ordered_json keeps t, u, c in that order, and argument objects as written.
  ojson m = {{"t", t}, {"u", document}, {"c", command}};
  // With bytes the text goes as base64 under "b" in place of "a".
  if (bytes) {
    m["b"] = args;
  } else {
    m["a"] = ojson::parse(args);
  }
  return m.dump();
}

// count tallies Reply invocations, so a second answer, or none, shows up.
struct Answer {
  bool ok = false;
  std::string text;
  int count = 0;
};

// "echo" answers its JSON body, "size" the number of raw bytes, "throw" and "throw_int" throw,
// "drop" keeps its reply; every other name is unknown.
bool handler(Invocation& call) {
  if (call.name == "echo") {
    // body holds nlohmann::json, whose object keys are sorted, so echo returns objects reordered.
    call.reply.resolve(std::get<nlohmann::json>(call.body).dump());
  } else if (call.name == "size") {
    call.reply.resolve(std::to_string(std::get<std::vector<std::uint8_t>>(call.body).size()));
  } else if (call.name == "throw") {
    throw std::runtime_error("bad disk");
  } else if (call.name == "throw_int") {
    throw 42;
  } else if (call.name != "drop") {
    return false;
  }
  return true;
}

struct Fixture {
  GrantTable table = grants();
  // The Registry is built with "main", matching the Gate label.
  events::Registry registry{"main"};
  CommandHandler own = handler;
  std::shared_ptr<Answer> answer;
  Dispatched done;

  void call(std::string_view msg, std::string_view view_uri = kLocalPage) {
    answer = std::make_shared<Answer>();
    // The reply shares the Answer, so its record stays readable after the Reply is gone.
    Reply reply([a = answer](bool ok, std::string text) {
      a->ok = ok;
      a->text = std::move(text);
      ++a->count;
    });
    done =
        dispatch_call(Gate{table, token, "main"}, view_uri, msg, registry, own, std::move(reply));
    // The single answer must already be in when dispatch_call returns, even for a call the handler
    // keeps.
    EXPECT_EQ(answer->count, 1) << msg;
  }
};

// The origin must be followed by nothing or by "/". A longer host, userinfo, a port or another
// scheme is not local, nor is empty text.
TEST(Dispatch, OnlyTheOriginItselfOrAnAddressBelowItIsLocal) {
  struct Case {
    std::string_view uri;
    bool local;
  };
  for (const auto& c : std::initializer_list<Case>{{"varnek://localhost", true},
                                                   {"varnek://localhost/", true},
                                                   {"varnek://localhost/index.html?x#y", true},
                                                   {"varnek://localhost.example/", false},
                                                   {"varnek://localhost@x/", false},
                                                   {"varnek://localhostx/", false},
                                                   {"varnek://localhost:1421/", false},
                                                   {"http://localhost/", false},
                                                   {"", false}}) {
    EXPECT_EQ(is_local_address(c.uri), c.local) << c.uri;
  }
}

TEST(Dispatch, OnlyTheInjectedScriptOfALocalTopLevelPageIsLocal) {
  // Differs from the secret only in its last character.
  std::string near_token = token;
  near_token.back() = 'b';
  struct Case {
    const char* what;
    std::string token;
    std::string_view document;
    std::string_view view;
    bool local;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"right token", token, kLocalPage, kLocalPage, true},
           {"the origin itself", token, "varnek://localhost", "varnek://localhost", true},
           {"wrong token", "guess", kLocalPage, kLocalPage, false},
           {"one character off", near_token, kLocalPage, kLocalPage, false},
           {"token cut short", token.substr(1), kLocalPage, kLocalPage, false},
           {"empty token", "", kLocalPage, kLocalPage, false},
           {"foreign document", token, kRemotePage, kLocalPage, false},
           {"foreign top level", token, kLocalPage, kRemotePage, false},
           {"look-alike top level", token, kLocalPage, "varnek://localhost.example/", false},
           {"look-alike document", token, "varnek://localhostx/index.html", kLocalPage, false},
           {"no top level yet", token, kLocalPage, "", false}}) {
    bridge::RawCall raw;
    raw.token = c.token;
    raw.document_url = std::string(c.document);
    // Token, document URL and top-level view must all pass. A right token from a foreign document,
    // or under a foreign or absent top level, is not enough.
    EXPECT_EQ(is_local_call(raw, token, c.view), c.local) << c.what;

    // A call that is not local reaches neither the handler nor a built-in command.
    Fixture f;
    // A non-local own command gets the ACL refusal, not "not found", and never reaches the
    // handler.
    f.call(message(c.token, c.document, "echo", R"({"k":1})"), c.view);
    EXPECT_EQ(f.done.reached_handler, c.local) << c.what;
    EXPECT_EQ(f.answer->text, c.local ? R"({"k":1})" : "Command echo not allowed by ACL") << c.what;
    f.call(message(c.token, c.document, "plugin:event|listen", R"({"event":"e","handler":1})"),
           c.view);
    // A refused listen registers nothing.
    EXPECT_EQ(f.registry.size(), c.local ? 1U : 0U) << c.what;
    if (!c.local) {
      EXPECT_EQ(f.answer->text, "Command plugin:event|listen not allowed by ACL") << c.what;
    }
  }
  // Without a secret of its own the shell trusts no one, not even an empty token.
  EXPECT_FALSE(same_secret("", ""));
  EXPECT_TRUE(same_secret("ab", "ab"));
}

// Errors before the ACL carry the parse text. A built-in that is granted but not implemented
// passes the ACL and is then not found. Event commands need object arguments with their required
// keys. "get_status " keeps its trailing space, reaches the handler and is unknown there. A
// std::exception's message follows "failed:", and any other thrown value gives the bare text. A
// kept reply still gets one failure answer, and no case emits or registers.
TEST(Dispatch, EveryCallGetsItsOneAnswer) {
  struct Case {
    const char* what;
    std::string message;
    bool ok;
    std::string text;
    bool reached_handler;
  };
  const auto local = [](std::string_view command, std::string_view args = "{}",
                        bool bytes = false) {
    return message(token, kLocalPage, command, args, bytes);
  };
  for (const auto& c : std::initializer_list<Case>{
           {"not a message", "not json", false, "invalid IPC message: not a JSON object", false},
           {"no command", R"({"t":"","u":""})", false, "invalid IPC message: no text member \"c\"",
            false},
           {"built-in without a grant", local("plugin:window|set_focus"), false,
            "Command plugin:window|set_focus not allowed by ACL", false},
           {"granted built-in the shell lacks", local("plugin:window|title"), false,
            "Command plugin:window|title not found", false},
           {"granted event command the shell lacks", local("plugin:event|nope"), false,
            "Command plugin:event|nope not found", false},
           {"event command with bytes", local("plugin:event|listen", "AQI=", true), false,
            "invalid args for command plugin:event|listen: expected an object", false},
           {"event command with bad args", local("plugin:event|listen"), false,
            "invalid args for command plugin:event|listen: missing required key event", false},
           {"own command", local("echo", R"({"b":1,"a":[true]})"), true, R"({"a":[true],"b":1})",
            true},
           {"own command with bytes", local("size", "AQID+g==", true), true, "4", true},
           {"unknown own command", local("get_status "), false, "Command get_status  not found",
            true},
           {"handler throws", local("throw"), false, "command throw failed: bad disk", true},
           {"handler throws a non-exception", local("throw_int"), false, "command throw_int failed",
            true},
           {"handler keeps its reply", local("drop"), false,
            "the call was dropped without an answer", true}}) {
    Fixture f;
    f.call(c.message);
    EXPECT_EQ(f.answer->ok, c.ok) << c.what;
    EXPECT_EQ(f.answer->text, c.text) << c.what;
    EXPECT_EQ(f.done.reached_handler, c.reached_handler) << c.what;
    EXPECT_FALSE(f.done.emission.has_value()) << c.what;
    EXPECT_EQ(f.registry.size(), 0U) << c.what;
  }
}

// With no handler, own names are answered "not found" and nothing is called.
TEST(Dispatch, WithoutAHandlerNoOwnCommandIsKnown) {
  Fixture f;
  f.own = nullptr;
  f.call(message(token, kLocalPage, "echo"));
  EXPECT_EQ(f.answer->text, "Command echo not found");
  EXPECT_FALSE(f.done.reached_handler);
}

// listen answers the new id, which is spliced below as raw JSON into unlisten. emit answers "null"
// and reports the event with its payload text in written order and no target. emit_to names the
// target label. None of these calls reaches the handler.
TEST(Dispatch, EventCommandsRunAgainstTheRegistry) {
  Fixture f;
  f.call(message(token, kLocalPage, "plugin:event|listen",
                 R"({"event":"ping","target":{"kind":"Any"},"handler":7})"));
  ASSERT_TRUE(f.answer->ok) << f.answer->text;
  const std::string id = f.answer->text;
  EXPECT_EQ(f.registry.size(), 1U);
  EXPECT_FALSE(f.done.emission.has_value());

  f.call(message(token, kLocalPage, "plugin:event|emit", R"({"event":"ping","payload":{"z":1}})"));
  EXPECT_EQ(f.answer->text, "null");
  ASSERT_TRUE(f.done.emission.has_value());
  EXPECT_EQ(f.done.emission->event, "ping");
  EXPECT_EQ(f.done.emission->payload_json, R"({"z":1})");
  EXPECT_FALSE(f.done.emission->to.has_value());

  f.call(message(token, kLocalPage, "plugin:event|emit_to",
                 R"({"event":"ping","target":{"kind":"Webview","label":"main"},"payload":2})"));
  ASSERT_TRUE(f.done.emission.has_value());
  ASSERT_TRUE(f.done.emission->to.has_value());
  EXPECT_EQ(f.done.emission->to->label, "main");

  f.call(message(token, kLocalPage, "plugin:event|unlisten",
                 R"({"event":"ping","eventId":)" + id + "}"));
  EXPECT_EQ(f.answer->text, "null");
  EXPECT_EQ(f.registry.size(), 0U);
  EXPECT_FALSE(f.done.reached_handler);
}

}  // namespace
}  // namespace varnek_shell::dispatch
