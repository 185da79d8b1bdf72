#pragma once
// The shell's event service: who listens to what, the four built-in event commands, and the
// script that hands one emitted event to the page's listeners.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnek_shell::events {

// Where an event is addressed: every listener, or one window or web view by label.
struct Target {
  bool any = true;
  std::string label;
};

struct Listener {
  std::uint64_t id = 0;
  std::string event;
  Target target;
  std::int64_t handler = 0;  // the page's callback id
};

// One event to hand to the page.
struct Emission {
  std::string event;
  std::optional<Target> to;  // none: every listener of the event
  std::string payload_json;
};

// What a built-in event command gives: the reply's JSON text, and perhaps an event to send.
struct Outcome {
  std::string reply_json;
  std::optional<Emission> emission;
};

// The built-in event commands, read from their arguments.
struct Listen {
  std::string event;
  Target target;
  std::int64_t handler = 0;
};
struct Unlisten {
  std::string event;
  std::uint64_t event_id = 0;
};
struct Emit {
  Emission emission;  // "emit_to" with a target other than any sets `to`
};
using Request = std::variant<Listen, Unlisten, Emit>;

// Reads "plugin:event|<command>"; an error is the text the call fails with.
std::expected<Request, std::string> parse_request(std::string_view command,
                                                  const nlohmann::ordered_json& args);

class Registry {
 public:
  explicit Registry(std::string own_label) : own_label_(std::move(own_label)) {}

  Outcome apply(Request request);

  // `parse_request`, then `apply`.
  std::expected<Outcome, std::string> handle(std::string_view command,
                                             const nlohmann::ordered_json& args);

  // The listeners an emission reaches, in the order they subscribed.
  [[nodiscard]] std::vector<Listener> reached_by(const Emission& emission) const;

  // A new document forgets the old one's listeners.
  void clear() { listeners_.clear(); }
  [[nodiscard]] std::size_t size() const { return listeners_.size(); }

 private:
  std::string own_label_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

// The script that calls each listener's handler with {event, id, payload}, one object each
// sharing one payload; the payload's JSON text appears in it once and unchanged. Empty when no
// listener is reached.
std::string dispatch_script(const std::vector<Listener>& listeners, std::string_view event,
                            std::string_view payload_json);

// The same for a batch of emissions, in emit order, so that the page hears all of them in one
// evaluation. Empty when none reaches a listener.
std::string batch_script(const Registry& registry, const std::vector<Emission>& batch);

}  // namespace varnek_shell::events
