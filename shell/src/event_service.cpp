// Listener bookkeeping and the built-in event commands.
#include "event_service.hpp"

#include <algorithm>

namespace varnek_shell::events {
namespace {

std::string bad_args(std::string_view command, std::string_view why) {
  return "invalid args for command " + std::string(command) + ": " + std::string(why);
}

// The arguments must be an object with a non-empty text "event". The three failures give distinct
// error texts.
std::expected<std::string, std::string> event_name(std::string_view command,
                                                   const nlohmann::ordered_json& args) {
  if (!args.is_object()) return std::unexpected(bad_args(command, "expected an object"));
  const auto it = args.find("event");
  if (it == args.end() || !it->is_string())
    return std::unexpected(bad_args(command, "missing required key event"));
  auto name = it->get<std::string>();
  if (name.empty()) return std::unexpected(bad_args(command, "the event name is empty"));
  return name;
}

// A plain string names a label. An object needs a text "kind": "Any" gives the default any-target,
// and any other kind needs a text "label". For example, {"kind":"X","label":"main"} gives
// Target{false, "main"}.
std::expected<Target, std::string> parse_target(std::string_view command,
                                                const nlohmann::ordered_json& value) {
  if (value.is_string()) return Target{false, value.get<std::string>()};
  if (!value.is_object()) return std::unexpected(bad_args(command, "invalid target"));
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string())
    return std::unexpected(bad_args(command, "invalid target"));
  if (kind->get_ref<const std::string&>() == "Any") return Target{};
  const auto label = value.find("label");
  if (label == value.end() || !label->is_string())
    return std::unexpected(bad_args(command, "invalid target"));
  return Target{false, label->get<std::string>()};
}

// A missing payload becomes "null"; a present one is written back out as compact JSON.
std::string payload_of(const nlohmann::ordered_json& args) {
  const auto it = args.find("payload");
  return it == args.end() ? std::string("null") : it->dump();
}

}  // namespace

std::expected<Request, std::string> parse_request(std::string_view command,
                                                  const nlohmann::ordered_json& args) {
  // The full command name is used in every error text, matching the names check_command saw.
  const std::string full = "plugin:event|" + std::string(command);
  if (command == "listen") {
    auto event = event_name(full, args);
    if (!event) return std::unexpected(event.error());
    Target target;
    if (const auto t = args.find("target"); t != args.end()) {
      auto parsed = parse_target(full, *t);
      if (!parsed) return std::unexpected(parsed.error());
      target = std::move(*parsed);
    }
    const auto h = args.find("handler");
    // listen needs an integer handler; its target is optional and defaults to any.
    if (h == args.end() || !h->is_number_integer())
      return std::unexpected(bad_args(full, "missing required key handler"));
    return Listen{std::move(*event), std::move(target), h->get<std::int64_t>()};
  }
  if (command == "unlisten") {
    auto event = event_name(full, args);
    if (!event) return std::unexpected(event.error());
    const auto id = args.find("eventId");
    // A signed value is refused only when negative, so -1 fails and 7 gives 7; an unsigned value
    // always passes.
    if (id == args.end() || !id->is_number_integer() ||
        (!id->is_number_unsigned() && id->get<std::int64_t>() < 0))
      return std::unexpected(bad_args(full, "missing required key eventId"));
    return Unlisten{std::move(*event), id->get<std::uint64_t>()};
  }
  if (command == "emit" || command == "emit_to") {
    auto event = event_name(full, args);
    if (!event) return std::unexpected(event.error());
    Emission emission{std::move(*event), std::nullopt, payload_of(args)};
    if (command == "emit_to") {
      const auto t = args.find("target");
      if (t == args.end()) return std::unexpected(bad_args(full, "missing required key target"));
      auto parsed = parse_target(full, *t);
      if (!parsed) return std::unexpected(parsed.error());
      // A target of kind "Any" leaves `to` empty, so emit_to then behaves like emit.
      if (!parsed->any) emission.to = std::move(*parsed);
    }
    return Emit{std::move(emission)};
  }
  return std::unexpected("Command " + full + " not found");
}

// Listener ids come from next_id_, starting at 1, and the reply is the id in decimal: the first
// listen replies "1".
Outcome Registry::apply(Request request) {
  if (auto* listen = std::get_if<Listen>(&request)) {
    const std::uint64_t id = next_id_++;
    listeners_.push_back(
        {id, std::move(listen->event), std::move(listen->target), listen->handler});
    return Outcome{std::to_string(id), std::nullopt};
  }
  if (const auto* unlisten = std::get_if<Unlisten>(&request)) {
    // Only a listener matching both id and event is removed. An unknown pair removes nothing but
    // still replies "null".
    std::erase_if(listeners_, [&](const Listener& l) {
      return l.id == unlisten->event_id && l.event == unlisten->event;
    });
    return Outcome{"null", std::nullopt};
  }
  // The first two alternatives returned above, so the request here holds Emit.
  return Outcome{"null", std::move(std::get<Emit>(request).emission)};
}

std::expected<Outcome, std::string> Registry::handle(std::string_view command,
                                                     const nlohmann::ordered_json& args) {
  auto request = parse_request(command, args);
  if (!request) return std::unexpected(request.error());
  return apply(std::move(*request));
}

// Listeners are visited in the order they were pushed, which is the subscription order.
std::vector<Listener> Registry::reached_by(const Emission& emission) const {
  std::vector<Listener> out;
  // Everything lives in one web view: an event addressed elsewhere reaches nobody here.
  if (emission.to && emission.to->label != own_label_) return out;
  for (const auto& l : listeners_) {
    if (l.event != emission.event) continue;
    // An addressed emission reaches listeners of any target, and those whose label equals the
    // address. For example, for an emission to "main", a listener targeting "other" is skipped.
    if (emission.to && !l.target.any && l.target.label != emission.to->label) continue;
    out.push_back(l);
  }
  return out;
}

namespace {

// Each entry of a batch: the payload, the event's name, then handler and listener id for
// each listener reached. Payloads are data in one array literal, so a batch of thousands
// compiles as one small function.
constexpr std::string_view kBatchHead =
    "(function (batch) {\n"
    "  var ipc = window.__varnek_ipc__;\n"
    "  if (!ipc) return;\n"
    "  for (var i = 0; i < batch.length; i++) {\n"
    "    var b = batch[i];\n"
    "    for (var k = 2; k < b.length; k += 2)\n"
    "      ipc.dispatch(b[k], {event: b[1], id: b[k + 1], payload: b[0]});\n"
    "  }\n"
    "})([\n";
// Every entry ends in ",\n", so the array ends with a trailing comma, which a JS array literal
// allows without adding an element.
constexpr std::string_view kBatchTail = "]);";

// The payload is inserted raw and must already be valid JSON text; the event name is escaped
// through dump. For example, two listeners (handler 4, id 1) and (handler 9, id 2) give [P,\n"e",
// 4, 1, 9, 2],\n.
void append_entry(std::string& script, const std::vector<Listener>& listeners,
                  std::string_view event, std::string_view payload_json) {
  script += '[';
  script += payload_json;
  script += ",\n";
  script += nlohmann::json(std::string(event)).dump();
  for (const auto& l : listeners) {
    script += ", " + std::to_string(l.handler) + ", " + std::to_string(l.id);
  }
  script += "],\n";
}

}  // namespace

// The listeners are used as given: no registry filtering happens here.
std::string dispatch_script(const std::vector<Listener>& listeners, std::string_view event,
                            std::string_view payload_json) {
  if (listeners.empty()) return {};
  std::string script(kBatchHead);
  append_entry(script, listeners, event, payload_json);
  script += kBatchTail;
  return script;
}

std::string batch_script(const Registry& registry, const std::vector<Emission>& batch) {
  std::string script;
  for (const auto& emission : batch) {
    const auto listeners = registry.reached_by(emission);
    if (listeners.empty()) continue;
    // The head is added only when the first emission reaches someone, so a batch reaching nobody
    // stays empty.
    if (script.empty()) script = kBatchHead;
    append_entry(script, listeners, emission.event, emission.payload_json);
  }
  if (!script.empty()) script += kBatchTail;
  return script;
}

}  // namespace varnek_shell::events
