// From a request on the local origin to the embedded file, its type and its headers.
#include "varnek_shell/asset_protocol.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <expected>
#include <memory>

namespace varnek_shell {
namespace {

constexpr std::string_view kStartKey = "/index.html";

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The whole stream is fed at once and the output is drained in 16 KiB chunks. Because all input is
// given up front, a request for more input means the stream is truncated, and success with input
// left over is refused too.
std::expected<std::vector<std::uint8_t>, std::string> decompress(
    std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::unexpected(std::string("out of memory"));
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> chunk{};
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                      &next_out, nullptr);
    // Whatever this round produced is appended before the result is looked at, so the last partial
    // chunk is kept on success.
    out.insert(out.end(), chunk.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::unexpected(std::string("trailing bytes after the stream"));
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected(std::string("truncated stream"));
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(
            std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
    }
  }
}

// Takes the first entry whose key is exactly equal. The error text names the key and can end up as
// the body of a 500 in serve_asset.
std::expected<std::vector<std::uint8_t>, std::string> find_file(const AssetTable& table,
                                                                std::string_view key) {
  const auto it = std::ranges::find(table.files, key, &EmbeddedFile::key);
  if (it == table.files.end()) return std::unexpected("no embedded file " + std::string(key));
  auto bytes = decompress(it->brotli);
  if (!bytes)
    return std::unexpected("embedded file " + std::string(key) +
                           " does not decompress: " + bytes.error());
  return bytes;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Replaces each maximal ill-formed subsequence with U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The narrowed second-byte range rules out overlong forms after E0 and F0, surrogates after
    // ED, and anything above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < in.size(); ++j) {
      const unsigned char c = byte(i + j);
      const bool ok = j == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
    }
    if (j == need + 1) {
      out.append(in.substr(i, need + 1));
    } else {
      out += replacement;
    }
    // Skipping j bytes leaves the byte that broke the sequence to be read again as a fresh start.
    i += j;
  }
  return out;
}

// Only the text is lowered, so the suffix must be given in lower case; "/LOGO.SVG" matches ".svg".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::ranges::equal(text.substr(text.size() - suffix.size()), suffix, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

// Only the body is raised to upper case, so the tags must be written in upper case.
bool starts_with_ci(std::span<const std::uint8_t> body, std::string_view upper) {
  if (body.size() < upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    const auto c = static_cast<char>(body[i]);
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (u != upper[i]) return false;
  }
  return true;
}

bool starts_with_bytes(std::span<const std::uint8_t> body, std::string_view magic) {
  return body.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), body.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// The HTML signatures of the WHATWG sniffing rules: after optional white space, one of these
// tags followed by a space or ">".
bool looks_like_html(std::span<const std::uint8_t> body) {
  static constexpr std::array<std::string_view, 17> tags = {"<!DOCTYPE HTML",
                                                            "<HTML",
                                                            "<HEAD",
                                                            "<SCRIPT",
                                                            "<IFRAME",
                                                            "<H1",
                                                            "<DIV",
                                                            "<FONT",
                                                            "<TABLE",
                                                            "<A",
                                                            "<STYLE",
                                                            "<TITLE",
                                                            "<B",
                                                            "<BODY",
                                                            "<BR",
                                                            "<P",
                                                            "<!--"};
  std::size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' ||
                                 body[start] == '\r' || body[start] == '\f'))
    ++start;
  const auto rest = body.subspan(start);
  // Leading white space has been skipped. "<!--" matches on its own, while every other tag needs a
  // space or ">" right after it: "<P>" counts, "<PRE>" does not, and a tag that ends the body does
  // not.
  for (const auto tag : tags) {
    if (!starts_with_ci(rest, tag)) continue;
    if (tag == "<!--") return true;
    if (rest.size() > tag.size() && (rest[tag.size()] == ' ' || rest[tag.size()] == '>'))
      return true;
  }
  return false;
}

// Types recognised from a binary signature; empty when the body has none of them.
std::string_view sniff_binary(std::span<const std::uint8_t> body) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(body, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts_with_bytes(body, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(body, "GIF87a"sv) || starts_with_bytes(body, "GIF89a"sv))
    return "image/gif";
  // The size test keeps subspan(8) valid, with "RIFF" at bytes 0 to 3 and "WEBP" at bytes 8 to 11.
  if (body.size() >= 12 && starts_with_bytes(body, "RIFF"sv) &&
      starts_with_bytes(body.subspan(8), "WEBP"sv))
    return "image/webp";
  if (starts_with_bytes(body, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(body, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(body, "wOF2"sv)) return "font/woff2";
  // The sv literals keep their embedded zero bytes in the length, and splitting "\x00" from "asm"
  // stops the hex escape from swallowing the "a".
  if (starts_with_bytes(body,
                        "\x00"
                        "asm"sv))
    return "application/wasm";
  return {};
}

// The type is decided by the requested key, not by the candidate found: "/about" served from
// "/about.html" has no extension and falls through to text/html. The HTML sniff of the body beats
// the .css and .js names, so a script starting with "<!--" goes out as text/html.
std::string content_type(std::string_view requested_key, std::span<const std::uint8_t> body) {
  if (ends_with_ci(requested_key, ".svg")) return "image/svg+xml";
  if (looks_like_html(body)) return "text/html";
  if (const auto sniffed = sniff_binary(body); !sniffed.empty()) return std::string(sniffed);
  if (ends_with_ci(requested_key, ".css")) return "text/css";
  if (ends_with_ci(requested_key, ".js")) return "text/javascript";
  return "text/html";  // ".html" and every extension not named above
}

}  // namespace

std::optional<std::vector<std::uint8_t>> lookup_file(const AssetTable& table,
                                                     std::string_view key) {
  // The error text is dropped here, so callers only learn that nothing was found.
  auto bytes = find_file(table, key);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string request_key(std::string_view url, std::string_view origin) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view{};
  // One trailing slash is removed, so "/docs/" names "/docs", which serve_asset then extends to
  // "/docs/index.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }

  // Both "/" and "\" separate segments. Only empty and "." segments are dropped, and ".." stays a
  // segment of its own. A path such as "/." leaves no segment and gives "/".
  std::string key;
  std::size_t begin = 0;
  // The "<=" also handles the segment after the last separator, whose end is the string's size.
  while (begin <= decoded.size()) {
    const std::size_t end = std::min(decoded.find_first_of("/\\", begin), decoded.size());
    const std::string_view part = std::string_view(decoded).substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    begin = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view url, std::string_view origin,
                          std::string_view allow_origin) {
  const std::string key = request_key(url, origin);
  // Candidates are tried in order; for "/about" they are "/about", "/about.html",
  // "/about/index.html", then "/index.html". Any unknown path is therefore answered with the start
  // page and status 200.
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 std::string(kStartKey)};
  AssetResponse response;
  // The header is set before any lookup, so the 500 answer carries it too.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(allow_origin));
  // Only the last failure survives, and when every candidate fails that is the start page's own
  // error.
  std::string last_error;
  for (const auto& candidate : candidates) {
    auto bytes = find_file(table, candidate);
    if (!bytes) {
      last_error = std::move(bytes.error());
      continue;
    }
    // The choice goes by the candidate's name: files ending in ".html" are re-encoded as valid
    // UTF-8, and every other file is served byte for byte.
    if (candidate.ends_with(".html")) {
      const std::string text =
          utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      bytes->assign(text.begin(), text.end());
    }
    response.content_type = content_type(key, *bytes);
    response.body = std::move(*bytes);
    return response;
  }
  response.status = 500;
  response.content_type = "text/plain";
  response.body.assign(last_error.begin(), last_error.end());
  return response;
}

}  // namespace varnek_shell
