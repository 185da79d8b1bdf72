#pragma once
// Turns the page's build output into the C++ source of the embedded-file table.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "source_text.hpp"

namespace varnek_tools {

// Brotli settings of every stored stream.
inline constexpr int kBrotliQuality = 11;
inline constexpr int kBrotliWindowBits = 22;

struct PageFile {
  std::string key;    // the URL path with its leading "/", components joined by "/"
  std::string bytes;  // the file as built
};

struct StoredFile {
  std::string key;
  std::vector<std::uint8_t> brotli;  // one complete stream
};

// Every regular file below `dist`, keyed by its path relative to it, sorted by key. A folder
// without files, or without an index.html at its top, is an error: the page could not load.
Result<std::vector<PageFile>> collect_page_files(const std::filesystem::path& dist);

// One complete Brotli stream of `bytes` at kBrotliQuality with a kBrotliWindowBits window.
Result<std::vector<std::uint8_t>> brotli_compress(std::string_view bytes);

// The CSP hash-source of a script: "'sha256-" + base64 of its SHA-256 digest + "'".
std::string csp_hash_source(std::string_view script);

// The generated source: defines `varnek_shell::AssetTable corvast_edr_gui::asset_table()`
// (declared in asset_table.hpp) over constant arrays of the stored streams.
std::string asset_table_source(const std::vector<StoredFile>& files,
                               const std::vector<std::string>& global_script_hashes);

}  // namespace varnek_tools
