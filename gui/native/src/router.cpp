/*
 * Dispatches the page's commands by name, takes their arguments from the call's JSON body, and
 * answers each call through its reply. Each argument helper gives either the value or the full
 * error text built by invalid_args, in which found_text, float_text and quoted describe the value
 * that was sent. Results are resolved as JSON text: null for commands without a value, a dumped
 * array for events, and the commands' own text for the status.
 */
#include "router.hpp"

#include <charconv>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace corvast_edr_gui::router {
namespace {

using nlohmann::json;

// An argument's value, or the complete error text that the call is rejected with.
template <class T>
using Arg = std::expected<T, std::string>;

// Gives, for example, invalid args `limit` for command `get_recent_events`: followed by the
// reason; every argument failure is worded through it.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

// Shortest digits that read back as the same double, written out without an exponent and with
// a fractional part, so that 200.0 does not pass for the integer 200.
std::string float_text(double value) {
  char buffer[64];
  // The scientific form gives the shortest digits that read back to the same double, for example
  // "2e+02" for 200.0 and "1.25e+01" for 12.5.
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // A failed conversion is shown as a question mark.
  if (ec != std::errc{}) return "?";
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  // d.ddde[+-]xx
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  std::string text;
  if (mantissa.starts_with('-')) {
    text = "-";
    mantissa.remove_prefix(1);
  }
  // The mantissa without its point, for example "125" from "1.25".
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  // For example, 5e-03 gives point -2 and so 0.005; 2e+02 gives point 3, past the single digit,
  // and so 200.0; 1.25e+01 gives point 2 of 3 digits and so 12.5.
  if (point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-point), '0');
    text += digits;
  } else if (point >= count) {
    text += digits;
    text.append(static_cast<std::size_t>(point - count), '0');
    text += ".0";
  } else {
    text.append(digits, 0, static_cast<std::size_t>(point));
    text += '.';
    text.append(digits, static_cast<std::size_t>(point));
  }
  return text;
}

// The string in double quotes; quotes, backslashes and control characters escaped.
std::string quoted(const std::string& value) {
  std::string text = "\"";
  for (const char c : value) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      case '\0': text += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
          text += escape;
        } else {
          text += c;
        }
    }
  }
  text += '"';
  return text;
}

// What was sent instead of the expected value.
std::string found_text(const json& value) {
  // Names the JSON type and, for scalars, the value too, as in integer `-3` or string "x".
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    // A discarded value falls through and is described as null.
    case json::value_t::discarded: break;
  }
  return "null";
}

// The body's member `key`, or the argument error that ends the call.
Arg<const json*> member(const varnek_shell::Invocation& call, std::string_view command,
                        std::string_view key) {
  // A binary body has no keys, so any key that is asked for is reported as missing because of the
  // bytes payload.
  if (std::holds_alternative<std::vector<std::uint8_t>>(call.body)) {
    std::string reason = "command ";
    reason.append(command)
        .append(" expected a value for key ")
        .append(key)
        .append(" but the IPC call used a bytes payload");
    return std::unexpected(invalid_args(key, command, reason));
  }
  const json& body = std::get<json>(call.body);
  // A body that is not an object is reported in the same way as an object that lacks the key.
  if (body.is_object()) {
    // The pointer refers into call.body and stays valid only as long as the call does.
    if (const auto found = body.find(key); found != body.end()) return &*found;
  }
  std::string reason = "command ";
  reason.append(command).append(" missing required key ").append(key);
  return std::unexpected(invalid_args(key, command, reason));
}

std::string invalid_type(std::string_view key, std::string_view command, const json& found,
                         std::string_view expected) {
  return invalid_args(key, command,
                      "invalid type: " + found_text(found) + ", expected " + std::string(expected));
}

Arg<std::uint64_t> limit_arg(const varnek_shell::Invocation& call, std::string_view command) {
  constexpr std::string_view key = "limit";
  auto value = member(call, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  const json& limit = **value;
  // Checked before the signed case because nlohmann also reports unsigned numbers as integers, and
  // reading a large unsigned value as int64 would wrap it.
  if (limit.is_number_unsigned()) return limit.get<std::uint64_t>();
  if (limit.is_number_integer()) {
    const auto signed_value = limit.get<std::int64_t>();
    // A negative integer has the right type but is out of range, so it is reported as an invalid
    // value rather than an invalid type.
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    return std::unexpected(
        invalid_args(key, command, "invalid value: " + found_text(limit) + ", expected usize"));
  }
  // Floats, strings and every other type land here; for example, 2.5 reads as invalid type:
  // floating point `2.5`, expected usize.
  return std::unexpected(invalid_type(key, command, limit, "usize"));
}

Arg<std::string> path_arg(const varnek_shell::Invocation& call, std::string_view command) {
  constexpr std::string_view key = "path";
  auto value = member(call, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  const json& path = **value;
  if (path.is_string()) return path.get<std::string>();
  return std::unexpected(invalid_type(key, command, path, "a string"));
}

// A success resolves with the JSON text null; a failure rejects with the command's own error text.
void answer(varnek_shell::Reply& reply, const commands::Answer<>& result) {
  if (result) {
    reply.resolve("null");
  } else {
    reply.reject(result.error());
  }
}

}  // namespace

bool command_router(varnek_shell::Invocation& call, commands::AppState& state,
                    const varnek_shell::AppHandle& app) {
  const std::string& name = call.name;
  // Each matched branch answers the call and returns true, whether the command succeeded or
  // failed.
  if (name == "get_status") {
    const auto status = commands::get_status(state);
    if (status) {
      call.reply.resolve(commands::to_json_text(*status));
    } else {
      call.reply.reject(status.error());
    }
    return true;
  }
  if (name == "start_monitoring") {
    answer(call.reply, commands::start_monitoring(app, state));
    return true;
  }
  if (name == "stop_monitoring") {
    // No result of stop_monitoring is checked here; the call is resolved with null.
    commands::stop_monitoring(state);
    call.reply.resolve("null");
    return true;
  }
  if (name == "get_recent_events") {
    const auto limit = limit_arg(call, name);
    if (!limit) {
      call.reply.reject(limit.error());
      return true;
    }
    const json events(commands::get_recent_events(state, *limit));
    // The replace handler turns strings that are not valid UTF-8 into U+FFFD instead of letting
    // dump throw.
    call.reply.resolve(events.dump(-1, ' ', false, json::error_handler_t::replace));
    return true;
  }
  // The two commands share the path argument and its errors; the name then picks which command
  // runs.
  if (name == "add_protected_path" || name == "remove_protected_path") {
    const auto path = path_arg(call, name);
    if (!path) {
      call.reply.reject(path.error());
      return true;
    }
    answer(call.reply, name == "add_protected_path"
                           ? commands::add_protected_path(state, *path)
                           : commands::remove_protected_path(state, *path));
    return true;
  }
  // An unknown name leaves the reply untouched, so the caller can answer it.
  return false;
}

}  // namespace corvast_edr_gui::router
