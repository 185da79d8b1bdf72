/*
 * Exercises the event registry from the outside. The listen, unlisten, emit and emit_to commands
 * go through Registry::handle, which answers either a reply text or an error text. reached_by then
 * names the listeners an emission reaches, in the order they listened. parse_request turns a
 * command and its JSON into a typed request. dispatch_script and batch_script build the JavaScript
 * that hands one emission, or a batch of them, to those listeners. The helpers listen and handlers
 * keep the cases short: one registers a listener and returns its id, the other keeps only the
 * handler numbers, in order.
 */
#include "event_service.hpp"

#include <gtest/gtest.h>

namespace varnek_shell::events {
namespace {

using ojson = nlohmann::ordered_json;

// A null target leaves the "target" key out, so the registry applies its own default. The reply
// text is the decimal id, read with stoull. On a refused call the expectation fails and 0 comes
// back.
std::uint64_t listen(Registry& r, const std::string& event, ojson target, std::int64_t handler) {
  ojson args = {{"event", event}, {"handler", handler}};
  if (!target.is_null()) args["target"] = std::move(target);
  const auto outcome = r.handle("listen", args);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? std::stoull(outcome->reply_json) : 0;
}

// Keeps reached_by's order, so the comparisons below check order as well as membership.
std::vector<std::int64_t> handlers(const std::vector<Listener>& ls) {
  std::vector<std::int64_t> out;
  for (const auto& l : ls) out.push_back(l.handler);
  return out;
}

TEST(Registry, ListenAnswersFreshIdsAndUnlistenForgets) {
  Registry r("main");
  const auto a = listen(r, "edr-event", {{"kind", "Any"}}, 7);
  const auto b = listen(r, "edr-event", {{"kind", "Any"}}, 8);
  EXPECT_NE(a, b);
  // An emission with no target reaches both Any listeners, in the order they listened: 7, then 8.
  EXPECT_EQ(handlers(r.reached_by({"edr-event", std::nullopt, "1"})),
            (std::vector<std::int64_t>{7, 8}));
  // A successful unlisten answers the JSON text null.
  const auto done = r.handle("unlisten", {{"event", "edr-event"}, {"eventId", a}});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->reply_json, "null");
  EXPECT_EQ(handlers(r.reached_by({"edr-event", std::nullopt, "1"})),
            (std::vector<std::int64_t>{8}));
  // Unknown ids and other event names change nothing.
  ASSERT_TRUE(r.handle("unlisten", {{"event", "other"}, {"eventId", b}}).has_value());
  // An id never given out is accepted without an error, and nothing is removed.
  ASSERT_TRUE(r.handle("unlisten", {{"event", "edr-event"}, {"eventId", 999}}).has_value());
  // size counts listeners across all events; only b's is left.
  EXPECT_EQ(r.size(), 1U);
  r.clear();
  EXPECT_EQ(r.size(), 0U);
}

// A registry made for label "main" decides by the emission's target: no target reaches every
// listener of the event, a matching label reaches Any, untargeted and same-label listeners, and a
// foreign label reaches none.
TEST(Registry, TargetsDecideWhoHearsAnEmission) {
  Registry r("main");
  listen(r, "e", {{"kind", "Any"}}, 1);
  listen(r, "e", {{"kind", "WebviewWindow"}, {"label", "main"}}, 2);
  listen(r, "e", {{"kind", "Window"}, {"label", "other"}}, 3);
  listen(r, "e", nullptr, 4);  // no target: any
  listen(r, "f", {{"kind", "Any"}}, 5);
  // With no target, even listener 3 (a Window labelled "other") hears it; listener 5 is on event
  // "f" and never does.
  EXPECT_EQ(handlers(r.reached_by({"e", std::nullopt, "1"})),
            (std::vector<std::int64_t>{1, 2, 3, 4}));
  // Target "main" reaches 1 (Any), 2 (a WebviewWindow labelled "main") and 4 (no target), but not
  // 3, whose label is "other".
  EXPECT_EQ(handlers(r.reached_by({"e", Target{false, "main"}, "1"})),
            (std::vector<std::int64_t>{1, 2, 4}));
  // Aimed at "elsewhere", the emission reaches no one, not even the Any and untargeted listeners
  // that heard "main".
  EXPECT_TRUE(r.reached_by({"e", Target{false, "elsewhere"}, "1"}).empty());
}

TEST(Registry, EmitCommandsGiveAnEmissionWithThePayloadText) {
  Registry r("main");
  // The payload is kept as text in the order it was given, so "z" stays ahead of "a".
  const auto emitted = r.handle("emit", ojson::parse(R"({"event":"e","payload":{"z":1,"a":[2]}})"));
  ASSERT_TRUE(emitted.has_value());
  EXPECT_EQ(emitted->reply_json, "null");
  ASSERT_TRUE(emitted->emission.has_value());
  EXPECT_EQ(emitted->emission->payload_json, R"({"z":1,"a":[2]})");
  // A plain emit carries no target, so it reaches like the nullopt case above.
  EXPECT_FALSE(emitted->emission->to.has_value());

  const auto no_payload = r.handle("emit", {{"event", "e"}});
  ASSERT_TRUE(no_payload.has_value());
  // A missing payload becomes the text null.
  EXPECT_EQ(no_payload->emission->payload_json, "null");

  const auto to = r.handle(
      "emit_to",
      ojson::parse(R"({"target":{"kind":"Webview","label":"main"},"event":"e","payload":1})"));
  ASSERT_TRUE(to.has_value());
  ASSERT_TRUE(to->emission->to.has_value());
  EXPECT_EQ(to->emission->to->label, "main");
  // An emit_to aimed at kind Any ends with no target, the same as a plain emit.
  const auto to_any = r.handle("emit_to", ojson::parse(R"({"target":{"kind":"Any"},"event":"e"})"));
  ASSERT_TRUE(to_any.has_value());
  EXPECT_FALSE(to_any->emission->to.has_value());
}

// Each refusal reads "invalid args for command plugin:event|<command>: " plus a reason. A value of
// the wrong type is reported as a missing key: handler "1" and eventId -1 both are. An unknown
// command is "not found". No refused listen leaves a listener behind.
TEST(Registry, BadArgumentsAreRefusedWithAText) {
  Registry r("main");
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"listen", "[]", "invalid args for command plugin:event|listen: expected an object"},
           {"listen", R"({"handler":1})",
            "invalid args for command plugin:event|listen: missing required key event"},
           {"listen", R"({"event":"","handler":1})",
            "invalid args for command plugin:event|listen: the event name is empty"},
           {"listen", R"({"event":"e"})",
            "invalid args for command plugin:event|listen: missing required key handler"},
           {"listen", R"({"event":"e","handler":"1"})",
            "invalid args for command plugin:event|listen: missing required key handler"},
           {"listen", R"({"event":"e","handler":1,"target":{"kind":"Window"}})",
            "invalid args for command plugin:event|listen: invalid target"},
           {"unlisten", R"({"event":"e"})",
            "invalid args for command plugin:event|unlisten: missing required key eventId"},
           {"unlisten", R"({"event":"e","eventId":-1})",
            "invalid args for command plugin:event|unlisten: missing required key eventId"},
           {"emit_to", R"({"event":"e"})",
            "invalid args for command plugin:event|emit_to: missing required key target"},
           {"emit", R"({"event":3})",
            "invalid args for command plugin:event|emit: missing required key event"},
           {"subscribe", "{}", "Command plugin:event|subscribe not found"}}) {
    // The args are parsed as JSON, so "[]" reaches the registry as an array rather than an object.
    const auto outcome = r.handle(c.command, ojson::parse(c.args));
    ASSERT_FALSE(outcome.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(outcome.error(), c.error);
  }
  EXPECT_EQ(r.size(), 0U);
}

TEST(ParseRequest, EachEventCommandBecomesItsTypedRequest) {
  // With no target given, a listen request has target.any set.
  const auto listen = parse_request("listen", ojson::parse(R"({"event":"e","handler":7})"));
  ASSERT_TRUE(listen.has_value());
  const auto* l = std::get_if<Listen>(&*listen);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->event, "e");
  EXPECT_TRUE(l->target.any);
  EXPECT_EQ(l->handler, 7);

  const auto unlisten = parse_request("unlisten", ojson::parse(R"({"event":"e","eventId":3})"));
  ASSERT_TRUE(unlisten.has_value());
  const auto* u = std::get_if<Unlisten>(&*unlisten);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->event, "e");
  EXPECT_EQ(u->event_id, 3U);

  // A target may be a bare string; it becomes the emission's label.
  const auto emit_to =
      parse_request("emit_to", ojson::parse(R"({"event":"e","target":"main","payload":[1,"x"]})"));
  ASSERT_TRUE(emit_to.has_value());
  const auto* e = std::get_if<Emit>(&*emit_to);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->emission.event, "e");
  EXPECT_EQ(e->emission.payload_json, R"([1,"x"])");
  ASSERT_TRUE(e->emission.to.has_value());
  EXPECT_EQ(e->emission.to->label, "main");
}

// A dispatch script is one function over an array of entries; this gives the array's text.
std::string entries_of(const std::string& script) {
  // "})([\n" closes the dispatch function and opens its argument array; everything after it is the
  // entries' text.
  constexpr std::string_view opening = "})([\n";
  const auto at = script.find(opening);
  EXPECT_NE(at, std::string::npos) << script;
  // Every listener gets an event object of its own around the entry's shared payload.
  EXPECT_NE(script.find("ipc.dispatch(b[k], {event: b[1], id: b[k + 1], payload: b[0]})"),
            std::string::npos)
      << script;
  // When the marker is missing, the whole script is returned, so the caller's comparison fails and
  // prints it.
  return at == std::string::npos ? script : script.substr(at + opening.size());
}

TEST(DispatchScript, CallsEachHandlerWithThePayloadTextOnce) {
  const std::vector<Listener> ls = {{3, "edr-event", {}, 11}, {4, "edr-event", {}, 12}};
  const std::string payload = R"({"severity":"CRITICAL","event_type":"FILE_ACCESS"})";
  const auto script = dispatch_script(ls, "edr-event", payload);
  // Each entry is [payload, event name, then a handler and id pair for each listener]. Listeners
  // {id 3, handler 11} and {id 4, handler 12} give "11, 3, 12, 4", which matches b[k] for the
  // handler and b[k + 1] for the id.
  EXPECT_EQ(entries_of(script), "[" + payload + ",\n\"edr-event\", 11, 3, 12, 4],\n]);");
  // With no listeners, there is no script to evaluate at all.
  EXPECT_TRUE(dispatch_script({}, "edr-event", payload).empty());
  // An event name is spliced in as a JSON string.
  EXPECT_NE(dispatch_script(ls, "a\"b</script>", "1").find(R"("a\"b</script>")"),
            std::string::npos);
}

TEST(BatchScript, EachReachedEmissionsScriptInEmitOrder) {
  Registry r("main");
  listen(r, "a", {{"kind", "Any"}}, 1);
  listen(r, "a", {{"kind", "Any"}}, 2);
  listen(r, "b", {{"kind", "Any"}}, 3);
  // "nobody" has no listeners, and the "a" aimed at "elsewhere" reaches no one. Both drop out, and
  // the three remaining entries keep emit order.
  const std::vector<Emission> batch = {{"a", std::nullopt, "1"},
                                       {"nobody", std::nullopt, "2"},
                                       {"b", std::nullopt, "3"},
                                       {"a", Target{false, "elsewhere"}, "4"},
                                       {"a", std::nullopt, "5"}};
  const auto script = batch_script(r, batch);
  EXPECT_EQ(entries_of(script),
            "[1,\n\"a\", 1, 1, 2, 2],\n"
            "[3,\n\"b\", 3, 3],\n"
            "[5,\n\"a\", 1, 1, 2, 2],\n]);");
  // One function for the whole batch, the same one a single event gets.
  const auto single = dispatch_script(r.reached_by(batch[0]), "a", "1");
  // The text ahead of the entries is the same for a batch as for a single emission.
  EXPECT_EQ(script.substr(0, script.find("})([")), single.substr(0, single.find("})([")));
  EXPECT_TRUE(batch_script(r, {{"nobody", std::nullopt, "1"}}).empty());
  // A batch with nothing reached, or an empty batch, gives an empty script.
  EXPECT_TRUE(batch_script(r, {}).empty());
}

}  // namespace
}  // namespace varnek_shell::events
