#pragma once
// How one page call is admitted and routed. No web view here, so that every branch is tested
// without a window: the web-view side only reads the top-level address, makes the reply and
// delivers what an event command emits.

#include <optional>
#include <string_view>

#include "bridge.hpp"
#include "event_service.hpp"
#include "varnek_shell/acl.hpp"
#include "varnek_shell/invocation.hpp"

namespace varnek_shell::dispatch {

// The local origin itself, or an address below it ("varnek://localhost.example" is neither).
bool is_local_address(std::string_view uri);

// Equal secrets, in a time that depends on their lengths only. An empty secret proves nothing.
bool same_secret(std::string_view expected, std::string_view given);

// A call counts as local only when the top-level document is local, the message carries the
// run's token (known only to the injected script) and the document that sent it was local
// when that script was injected.
bool is_local_call(const bridge::RawCall& call, std::string_view token, std::string_view view_uri);

// What the running shell judges each call by; fixed for the run.
struct Gate {
  const GrantTable& grants;
  std::string_view token;
  std::string_view window_label;  // also the label of its one web view
};

// What the web-view side still has to do once the call is answered.
struct Dispatched {
  bool reached_handler = false;              // the application's handler was called
  std::optional<events::Emission> emission;  // an event the page sent through the shell
};

// Parses `message`, admits or refuses it, and runs it: a built-in event command against
// `registry`, anything else not built in through `handler`. `reply` is answered exactly once,
// also when the handler throws; an empty `handler` knows no command.
Dispatched dispatch_call(const Gate& gate, std::string_view view_uri, std::string_view message,
                         events::Registry& registry, const CommandHandler& handler, Reply reply);

}  // namespace varnek_shell::dispatch
