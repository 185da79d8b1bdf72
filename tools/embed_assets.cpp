// embed-assets DIST OUT.cpp [SCRIPT...]
// Compresses every file below DIST into OUT.cpp, the source of the embedded-file table, with
// the CSP hash of each SCRIPT file (the scripts that the shell injects into every page).
#include <cstdio>
#include <vector>

#include "asset_embed.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: embed-assets DIST OUT.cpp [SCRIPT...]\n", stderr);
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "embed-assets: %s\n", message.c_str());
    return 1;
  };

  auto page = varnek_tools::collect_page_files(args[0]);
  if (!page) return fail(page.error());
  std::vector<varnek_tools::StoredFile> stored;
  for (const auto& file : *page) {
    auto brotli = varnek_tools::brotli_compress(file.bytes);
    if (!brotli) return fail(file.key + ": " + brotli.error());
    stored.push_back({file.key, std::move(*brotli)});
  }
  std::vector<std::string> hashes;
  for (std::size_t i = 2; i < args.size(); ++i) {
    auto script = varnek_tools::read_file(args[i]);
    if (!script) return fail(script.error());
    hashes.push_back(varnek_tools::csp_hash_source(*script));
  }
  auto written = varnek_tools::write_file_atomically(
      args[1], varnek_tools::asset_table_source(stored, hashes));
  if (!written) return fail(written.error());
  return 0;
}
