#include "asset_embed.hpp"

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace varnek_tools {

Result<std::vector<PageFile>> collect_page_files(const std::filesystem::path& dist) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(dist, error)) return std::unexpected(dist.string() + " is not a folder");

  std::vector<PageFile> files;
  fs::recursive_directory_iterator it(dist, error);
  if (error) return std::unexpected("cannot list " + dist.string() + ": " + error.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::unexpected("cannot list " + dist.string() + ": " + error.message());
    if (!it->is_regular_file(error)) continue;
    std::string key;
    for (const auto& part : fs::relative(it->path(), dist, error)) key += "/" + part.string();
    if (error)
      return std::unexpected("cannot name " + it->path().string() + ": " + error.message());
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    files.push_back({std::move(key), std::move(*bytes)});
  }
  if (error) return std::unexpected("cannot list " + dist.string() + ": " + error.message());

  std::ranges::sort(files, {}, &PageFile::key);
  if (files.empty()) return std::unexpected(dist.string() + " holds no files");
  if (std::ranges::find(files, std::string_view("/index.html"), &PageFile::key) == files.end())
    return std::unexpected(dist.string() + " holds no index.html");
  return files;
}

Result<std::vector<std::uint8_t>> brotli_compress(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  if (out.empty()) out.resize(16);  // the bound is 0 only on overflow; an empty input needs 1
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             out.data()))
    return std::unexpected("brotli could not compress " + std::to_string(bytes.size()) + " bytes");
  out.resize(size);
  return out;
}

std::string csp_hash_source(std::string_view script) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(G_CHECKSUM_SHA256),
                                                                  &g_checksum_free);
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(script.data()),
                    static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum.get(), digest, &length);
  std::unique_ptr<gchar, decltype(&g_free)> base64(g_base64_encode(digest, length), &g_free);
  return "'sha256-" + std::string(base64.get()) + "'";
}

std::string asset_table_source(const std::vector<StoredFile>& files,
                               const std::vector<std::string>& global_script_hashes) {
  std::string out =
      "// Generated at build time from the page's build output. Do not edit.\n"
      "#include \"asset_table.hpp\"\n\n"
      "#include <cstdint>\n\n"
      "namespace corvast_edr_gui {\n"
      "namespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "\n// " + files[i].key + "\n";
    out += "constexpr std::uint8_t kFile" + std::to_string(i) + "[] = {";
    out += cpp_byte_list(files[i].brotli);
    out += "};\n";
  }
  out += "\n}  // namespace\n\n";
  out += "varnek_shell::AssetTable asset_table() {\n";
  out += "  varnek_shell::AssetTable table;\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out += "  table.files.push_back({" + cpp_string_literal(files[i].key) + ", kFile" +
           std::to_string(i) + "});\n";
  for (const auto& hash : global_script_hashes)
    out += "  table.global_script_hashes.push_back(" + cpp_string_literal(hash) + ");\n";
  out += "  return table;\n}\n\n}  // namespace corvast_edr_gui\n";
  return out;
}

}  // namespace varnek_tools
