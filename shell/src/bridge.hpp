#pragma once
// The page side of the bridge and the messages it sends: platform-neutral, no web view here.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnek_shell::bridge {

// Name of the script-message handler the injected script posts to.
inline constexpr std::string_view kHandlerName = "varnek_ipc";

// One call as the injected script sends it.
struct RawCall {
  std::string token;         // proves the message came through the injected script
  std::string document_url;  // the sending document's address when the script was injected
  std::string command;
  nlohmann::ordered_json args;                     // object (or other JSON) unless `bytes`
  std::optional<std::vector<std::uint8_t>> bytes;  // the page sent binary data
};

// Values from a page nest at most this many levels: deeper ones would exhaust the stack of
// the code that copies and writes them, which recurses per level.
inline constexpr int kMaxDepth = 512;

// The message, whose arguments nest at most kMaxDepth levels.
std::expected<RawCall, std::string> parse_call(std::string_view message);

// Whether `text` is one JSON value (white space around it allowed) nesting at most kMaxDepth
// levels. Reads iteratively: any depth is safe to check.
bool is_json_value(std::string_view text);

// The script injected at document start into the top frame. `token` is a fresh random secret
// of the running shell; it is spliced in as a JSON string.
std::string injected_script(std::string_view token);

// What the injected script receives back: "1" + JSON text of the value, or "0" + error text.
std::string encode_reply(bool ok, std::string_view text);

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace varnek_shell::bridge
