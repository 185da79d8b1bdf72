#pragma once
// The table of embedded files that the shell serves on its local origin.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnek_shell {

struct EmbeddedFile {
  std::string_view key;                  // the URL path with its leading "/", e.g. "/index.html"
  std::span<const std::uint8_t> brotli;  // one complete Brotli stream
};

struct CspHashes {
  std::string_view page;                 // key of the page
  std::vector<std::string_view> hashes;  // hash-source form, e.g. 'sha256-…'
};

struct AssetTable {
  std::vector<EmbeddedFile> files;
  // Hashes of scripts the shell injects into every page (carried as data; no policy is set).
  std::vector<std::string_view> global_script_hashes;
  std::vector<CspHashes> per_page_hashes;
};

}  // namespace varnek_shell
