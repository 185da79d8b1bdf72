/*
 * Tests the page embedder: file collection, Brotli compression, CSP hashes, the generated source,
 * and a table built from a test page. Two helpers read streams back. brotli_decode inflates a
 * stream into a bounded buffer, and brotli_window_bits reads the window size from its first byte.
 * Together they let each test check both the content and the 22-bit window.
 */
#include "asset_embed.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <random>
#include <varnek_test/support.hpp>

#include "asset_table.hpp"

namespace varnek_tools {
namespace {

std::string brotli_decode(std::span<const std::uint8_t> stream, std::size_t expected_size) {
  std::string out(expected_size + 1, '\0');  // one spare byte shows a stream that is too long
  std::size_t size = out.size();
  // A stream that decodes past the spare byte fails here. One that fills the spare byte leaves
  // size one too large, so the comparison with the input still fails.
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return "<not a complete brotli stream>";
  out.resize(size);
  return out;
}

// The window size a stream declares in its first bits (RFC 7932, section 9.1).
int brotli_window_bits(std::span<const std::uint8_t> stream) {
  const unsigned bits = stream.empty() ? 0 : stream[0];
  // A first byte ending in binary 1011 has bit 0 set and n = 5, which gives 22, the value the
  // tests expect.
  if ((bits & 1) == 0) return 16;
  if (const unsigned n = (bits >> 1) & 7; n != 0) return 17 + static_cast<int>(n);
  if (const unsigned m = (bits >> 4) & 7; m != 0) return 8 + static_cast<int>(m);
  return 17;
}

TEST(CollectPageFiles, KeysAreSortedUrlPathsOfEveryFile) {
  varnek_test::TempDir dir;
  dir.write("index.html", "<!doctype html>");
  dir.write("assets/index-ABC.js", "js");
  dir.write("assets/index-ABC.css", "css");
  dir.write("a/b/c/deep.bin", std::string("\0\1\2", 3));
  dir.write("empty.txt", "");
  std::filesystem::create_directories(dir.path() / "no-files-here");

  const auto files = collect_page_files(dir.path());
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  // '/' sorts before 's', so /a/b/c/deep.bin comes first. The folder with no files adds no key,
  // but the empty file still does.
  EXPECT_EQ(keys, (std::vector<std::string>{"/a/b/c/deep.bin", "/assets/index-ABC.css",
                                            "/assets/index-ABC.js", "/empty.txt", "/index.html"}));
  EXPECT_EQ(files->at(0).bytes, std::string("\0\1\2", 3));
  EXPECT_EQ(files->at(3).bytes, "");
}

TEST(CollectPageFiles, RefusesWhatCouldNotServeAPage) {
  varnek_test::TempDir dir;
  dir.write("plain-file", "x");
  std::filesystem::create_directories(dir.path() / "empty");
  dir.write("no-index/assets/a.js", "x");

  struct Case {
    std::filesystem::path folder;
    std::string_view error;
  };
  const Case cases[] = {
      {dir.path() / "absent", "is not a folder"},
      {dir.path() / "plain-file", "is not a folder"},
      {dir.path() / "empty", "holds no files"},
      {dir.path() / "no-index", "holds no index.html"},
  };
  for (const auto& c : cases) {
    const auto files = collect_page_files(c.folder);
    ASSERT_FALSE(files) << c.folder;
    // Only a substring of the message is checked, so the rest of the message may change.
    EXPECT_NE(files.error().find(c.error), std::string::npos) << files.error();
  }
}

TEST(BrotliCompress, RoundTripsWithA22BitWindow) {
  // The fixed seed keeps the 300,000 bytes of noise the same on every run.
  std::mt19937 random(7);
  std::string noise(300'000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  std::string text;
  while (text.size() < 100'000) text += "const feed = events.slice(0, FEED_LIMIT);\n";

  const std::string inputs[] = {"", "a", "<!doctype html>\n<html lang=\"ja\"></html>\n", text,
                                noise};
  for (const auto& input : inputs) {
    const auto stream = brotli_compress(input);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(brotli_decode(*stream, input.size()), input) << input.size() << " bytes";
    if (!input.empty()) {
      EXPECT_EQ(brotli_window_bits(*stream), 22) << input.size() << " bytes";
    }
  }
  // The repeated line must shrink below a twentieth of its size, about 5,000 bytes for this text
  // of about 100,000.
  EXPECT_LT(brotli_compress(text)->size(), text.size() / 20);
}

TEST(CspHashSource, Sha256InBase64BetweenQuotes) {
  // Digests computed independently with `openssl dgst -sha256 -binary | base64`.
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash_source("alert('Hello, world.');"),
            "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  // Any input gives 53 characters: 8 for the prefix, 44 for the base64 of a 32-byte digest and 1
  // for the closing quote.
  EXPECT_EQ(csp_hash_source("window.__varnek_ipc__").size(), 53u);
}

TEST(GeneratedAssetTable, HoldsEveryFileOfThePageAndTheScriptHash) {
  const auto table = corvast_edr_gui::asset_table();
  // Each stored file is checked against the file with the same key under VARNEK_TEST_PAGE.
  ASSERT_EQ(table.files.size(), 3u);
  const std::string_view keys[] = {"/assets/app-T3ST.css", "/assets/app-T3ST.js", "/index.html"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& file = table.files[i];
    EXPECT_EQ(file.key, keys[i]);
    // substr(1) drops the leading '/', because joining an absolute path with / would throw away
    // VARNEK_TEST_PAGE.
    const auto original = read_file(std::filesystem::path(VARNEK_TEST_PAGE) / file.key.substr(1));
    ASSERT_TRUE(original);
    EXPECT_EQ(brotli_decode(file.brotli, original->size()), *original) << file.key;
    EXPECT_EQ(brotli_window_bits(file.brotli), 22);
  }
  ASSERT_EQ(table.global_script_hashes.size(), 1u);
  EXPECT_EQ(table.global_script_hashes[0],
            csp_hash_source(read_file(VARNEK_TEST_INJECTED).value()));
  EXPECT_EQ(table.global_script_hashes[0].size(), 53u);
  EXPECT_TRUE(table.per_page_hashes.empty());
}

TEST(AssetTableSource, NamesEachKeyAsALiteral) {
  const std::vector<StoredFile> files = {{"/a\"b.js", {1, 2, 3}}};
  const auto source = asset_table_source(files, {"'sha256-x'"});
  // The quote in the key appears as the octal escape \042 made by cpp_string_literal.
  EXPECT_NE(source.find(R"("/a\042b.js")"), std::string::npos);
  EXPECT_NE(source.find("0x01,0x02,0x03,"), std::string::npos);
  EXPECT_NE(source.find(R"(push_back("'sha256-x'"))"), std::string::npos);
  EXPECT_NE(source.find("varnek_shell::AssetTable asset_table()"), std::string::npos);
}

}  // namespace
}  // namespace varnek_tools
