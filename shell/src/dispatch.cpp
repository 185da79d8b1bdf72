// The policy every page call passes: who is calling, whether that caller may, and where the
// call goes.
#include "dispatch.hpp"

#include <exception>
#include <string>

#include "varnek_shell/shell.hpp"

namespace varnek_shell::dispatch {
namespace {

// run_event_command strips this prefix, so "plugin:event|listen" reaches parse_request as
// "listen".
constexpr std::string_view kEventGroup = "plugin:event|";

std::string not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// Event commands read keys from an object, so binary bodies are refused. The reply is resolved
// here, and any emission goes back through done for the web-view side to deliver.
void run_event_command(const bridge::RawCall& call, events::Registry& registry, Reply& reply,
                       Dispatched& done) {
  if (call.bytes) {
    reply.reject("invalid args for command " + call.command + ": expected an object");
    return;
  }
  auto request =
      events::parse_request(std::string_view(call.command).substr(kEventGroup.size()), call.args);
  if (!request) {
    reply.reject(request.error());
    return;
  }
  auto outcome = registry.apply(std::move(*request));
  reply.resolve(std::move(outcome.reply_json));
  done.emission = std::move(outcome.emission);
}

// The reply moves into the invocation, so the handler owns the answer. The reply is rejected here
// only when the handler throws or returns false.
void run_own_command(bridge::RawCall& call, const CommandHandler& handler, Reply reply) {
  Invocation invocation{call.command, Body{}, std::move(reply)};
  if (call.bytes) {
    invocation.body = std::move(*call.bytes);
  } else {
    invocation.body = nlohmann::json(call.args);
  }
  bool handled = false;
  // Nothing the application throws may leave the page waiting or reach the web view's loop.
  try {
    handled = handler(invocation);
  } catch (const std::exception& e) {
    invocation.reply.reject(std::string("command ") + call.command + " failed: " + e.what());
    return;
  } catch (...) {
    invocation.reply.reject(std::string("command ") + call.command + " failed");
    return;
  }
  if (!handled) invocation.reply.reject(not_found(call.command));
}

}  // namespace

// For example, the origin followed by "/index.html" is accepted, while the origin followed by
// ".example" or "?x" is not.
bool is_local_address(std::string_view uri) {
  return uri == kLocalOrigin ||
         (uri.starts_with(kLocalOrigin) && uri.size() > kLocalOrigin.size() &&
          uri[kLocalOrigin.size()] == '/');
}

// Each byte's XOR is ORed into diff, with no early exit, so any differing byte leaves diff
// nonzero.
bool same_secret(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

bool is_local_call(const bridge::RawCall& call, std::string_view token, std::string_view view_uri) {
  // The top-level document decides the origin; the token and the captured address guard
  // against a message that did not come through the injected script of a local document.
  return is_local_address(view_uri) && same_secret(token, call.token) &&
         is_local_address(call.document_url);
}

// The steps run in order: parse, then grant check, then routing. A malformed message is refused
// before any grant is consulted. Event commands are matched before kBuiltinPrefix, so any other
// built-in name ends as not found.
Dispatched dispatch_call(const Gate& gate, std::string_view view_uri, std::string_view message,
                         events::Registry& registry, const CommandHandler& handler, Reply reply) {
  Dispatched done;
  auto call = bridge::parse_call(message);
  if (!call) {
    reply.reject(call.error());
    return done;
  }
  CallSite site;
  site.window_label = gate.window_label;
  site.webview_label = gate.window_label;
  site.url = view_uri;
  // Whether the call counts as local is handed to check_command through the call site.
  site.local = is_local_call(*call, gate.token, view_uri);
  if (auto admitted = check_command(gate.grants, call->command, site); !admitted) {
    reply.reject(admitted.error());
    return done;
  }

  if (call->command.starts_with(kEventGroup)) {
    run_event_command(*call, registry, reply, done);
    return done;
  }
  if (call->command.starts_with(kBuiltinPrefix) || !handler) {
    reply.reject(not_found(call->command));
    return done;
  }
  // This is set before the call, so it is true even when the handler throws or knows no such
  // command.
  done.reached_handler = true;
  run_own_command(*call, handler, std::move(reply));
  return done;
}

}  // namespace varnek_shell::dispatch
