// Parsing of bridge messages, and the script the page reaches the shell through.
#include "bridge.hpp"

#include <array>

#include "varnek_shell/injected_script.hpp"

namespace varnek_shell::bridge {
namespace {

// Reads one required text member. A missing key and a non-text value give the same error, which
// names the key.
std::expected<std::string, std::string> string_member(const nlohmann::ordered_json& message,
                                                      const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string())
    return std::unexpected(std::string("invalid IPC message: no text member \"") + key + "\"");
  return it->get<std::string>();
}

// Checks a text without building it, one level counter in place of a recursion.
struct DepthCheck {
  using json = nlohmann::json;
  // Containers open right now. A start past kMaxDepth returns false, which stops sax_parse at
  // once: 512 nested arrays pass, and opening a 513th fails.
  int depth = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return ++depth <= kMaxDepth; }
  bool end_object() { return --depth, true; }
  bool start_array(std::size_t) { return ++depth <= kMaxDepth; }
  bool end_array() { return --depth, true; }
  // A syntax error also ends the parse with false, so malformed text fails the same way as text
  // nested too deeply.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

// sax_parse is strict by default, so non-space text after the value also gives false. No value is
// ever built.
bool is_json_value(std::string_view text) {
  DepthCheck check;
  return nlohmann::json::sax_parse(text, &check);
}

std::expected<RawCall, std::string> parse_call(std::string_view message) {
  // The message object holds the arguments: one level more than they may have.
  bool too_deep = false;
  // Exceptions are off, so malformed text yields a discarded value. Arguments nested 512 levels
  // open their innermost container at depth 512 and pass; one level more opens at 513 and sets the
  // flag.
  auto parsed = nlohmann::ordered_json::parse(
      message,
      [&too_deep](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        using Event = nlohmann::ordered_json::parse_event_t;
        // `depth` counts the containers around this one: the message itself opens at 0.
        if ((event == Event::object_start || event == Event::array_start) && depth > kMaxDepth)
          too_deep = true;
        // Once set, the flag rejects every later event too.
        return !too_deep;
      },
      false);
  // Checked first because a too-deep message is also discarded and would otherwise be reported as
  // not an object.
  if (too_deep) return std::unexpected(std::string("invalid IPC message: nested too deeply"));
  if (parsed.is_discarded() || !parsed.is_object())
    return std::unexpected(std::string("invalid IPC message: not a JSON object"));
  RawCall call;
  // Token, address and command are checked in this order, so the error names the first one
  // missing.
  auto token = string_member(parsed, "t");
  if (!token) return std::unexpected(token.error());
  auto url = string_member(parsed, "u");
  if (!url) return std::unexpected(url.error());
  auto command = string_member(parsed, "c");
  if (!command) return std::unexpected(command.error());
  call.token = std::move(*token);
  call.document_url = std::move(*url);
  call.command = std::move(*command);
  // Binary data wins: when "b" is present, any "a" is ignored, and "b" must decode or the call
  // fails.
  if (const auto b = parsed.find("b"); b != parsed.end()) {
    if (!b->is_string()) return std::unexpected(std::string("invalid IPC message: bad bytes"));
    call.bytes = base64_decode(b->get_ref<const std::string&>());
    if (!call.bytes) return std::unexpected(std::string("invalid IPC message: bad bytes"));
  } else if (const auto a = parsed.find("a"); a != parsed.end()) {
    // Any JSON value is accepted as arguments, including the null the script sends when its
    // arguments do not stringify.
    call.args = std::move(*a);
  } else {
    call.args = nlohmann::ordered_json::object();
  }
  return call;
}

// The outcome is the first character and the text is the rest. For example, (true, "42") gives
// "142", which the script splits with charAt and slice.
std::string encode_reply(bool ok, std::string_view text) {
  std::string out(ok ? "1" : "0");
  out += text;
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Trailing '=' were dropped above, so padding is optional. One leftover character holds only 6
  // bits, too few for a byte. For example, 6 characters give 36 bits: 4 bytes, with 4 bits
  // dropped.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  // This is the exact size: n characters give n*3/4 bytes, rounded down.
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    // A single byte outside the alphabet rejects the whole text.
    if (v < 0) return std::nullopt;
    // bits stays below 14. Bits shifted out of the top of buffer are never read, because only the
    // 8 bits just below the pending count are taken.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// invoke builds each message from the captured prefix plus the command. For an ArrayBuffer or
// typed view it adds "b" with base64 bytes, converted 0x8000 at a time to keep each fromCharCode
// argument list bounded. Otherwise it adds "a" with the stringified arguments. The promise settles
// from the "1"/"0" reply.
std::string injected_script(std::string_view token) {
  // Everything the bridge uses is captured before any page script runs, so a page cannot
  // intercept the token by replacing built-ins later.
  static constexpr std::string_view body = R"JS(
  var handler = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.varnek_ipc;
  if (!handler) return;
  var post = handler.postMessage;
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var NativePromise = Promise;
  var then = Promise.prototype.then;
  var isView = ArrayBuffer.isView;
  var NativeArrayBuffer = ArrayBuffer;
  var NativeUint8Array = Uint8Array;
  var fromCharCode = String.fromCharCode;
  var slice = String.prototype.slice;
  var charAt = String.prototype.charAt;
  var subarray = Uint8Array.prototype.subarray;
  var encode64 = window.btoa;
  var consoleError = console.error;
  var url = String(window.location.href);
  var prefix = '{"t":' + stringify(TOKEN) + ',"u":' + stringify(url) + ',"c":';
  var callbacks = Object.create(null);
  var nextCallback = 1;

  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    return apply(encode64, window, [text]);
  }

  function invoke(cmd, args) {
    return new NativePromise(function (resolve, reject) {
      var message = prefix + stringify(String(cmd));
      if (args instanceof NativeArrayBuffer) {
        message += ',"b":"' + base64(new NativeUint8Array(args)) + '"}';
      } else if (isView(args)) {
        message += ',"b":"' + base64(new NativeUint8Array(args.buffer, args.byteOffset,
                                                           args.byteLength)) + '"}';
      } else {
        var a = stringify(args === undefined ? {} : args);
        message += ',"a":' + (a === undefined ? 'null' : a) + '}';
      }
      apply(then, apply(post, handler, [message]), [function (reply) {
        var text = String(reply);
        if (apply(charAt, text, [0]) === '1') {
          var value;
          try { value = parse(apply(slice, text, [1])); }
          catch (e) { reject('invalid reply of ' + cmd + ': ' + e.message); return; }
          resolve(value);
        } else {
          reject(apply(slice, text, [1]));
        }
      }, function (error) {
        reject(String(error && error.message !== undefined ? error.message : error));
      }]);
    });
  }

  function callback(fn) {
    var id = nextCallback++;
    callbacks[id] = fn;
    return id;
  }

  function uncallback(id) { delete callbacks[id]; }

  // The shell calls registered functions through here, one argument each.
  function dispatch(id, arg) {
    var fn = callbacks[id];
    if (typeof fn !== 'function') return;
    try { fn(arg); } catch (e) { apply(consoleError, console, [e]); }
  }

  Object.defineProperty(window, '__varnek_ipc__', {
    value: Object.freeze({ invoke: invoke, callback: callback, uncallback: uncallback,
                           dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
)JS";
  // The token goes in as a JSON string literal, so its characters cannot end the literal. The
  // strict wrapper function is what lets the body return early.
  std::string script = "(function () {\n  'use strict';\n  var TOKEN = " +
                       nlohmann::json(std::string(token)).dump() + ";";
  script += body;
  script += "})();\n";
  return script;
}

}  // namespace varnek_shell::bridge

namespace varnek_shell {

std::string injected_script_without_secret() { return bridge::injected_script(""); }

}  // namespace varnek_shell
