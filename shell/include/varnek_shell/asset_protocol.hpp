#pragma once
// Serving the embedded files on the shell's local origin: a pure function of the table and the
// request's address, with no file-system access.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnek_shell/assets.hpp"

namespace varnek_shell {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// The decompressed bytes of the file with exactly this key; nothing when no entry has the key
// or its stream does not decompress.
std::optional<std::vector<std::uint8_t>> lookup_file(const AssetTable& table, std::string_view key);

// The table key a request's address names. `origin` is the local origin's prefix, e.g.
// "varnek://localhost"; an address without it gives the key of an empty path ("/index.html").
std::string request_key(std::string_view url, std::string_view origin);

// The whole answer to one request on the local origin: the file found through the fallbacks,
// its content type, and `Access-Control-Allow-Origin: <allow_origin>`; status 500 with a
// plain-text body when not even the start page can be served.
AssetResponse serve_asset(const AssetTable& table, std::string_view url, std::string_view origin,
                          std::string_view allow_origin);

}  // namespace varnek_shell
