// The table built into the program against the page's build output it was made from.
#include "asset_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <varnek_shell/asset_protocol.hpp>
#include <varnek_shell/shell.hpp>

#include "source_text.hpp"

namespace corvast_edr_gui {
namespace {

// Copies the bytes one for one into a string, so stored contents compare directly with the text
// read from disk.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Gives the first entry whose key has both ends, or null; the script and style sheet are found
// this way because the middle of their names isn't fixed by the test.
const varnek_shell::EmbeddedFile* find(const varnek_shell::AssetTable& table,
                                       std::string_view prefix, std::string_view suffix) {
  for (const auto& file : table.files)
    if (file.key.starts_with(prefix) && file.key.ends_with(suffix)) return &file;
  return nullptr;
}

TEST(AssetTable, HoldsExactlyTheThreeBuiltFilesByTheirUrlPaths) {
  const auto table = asset_table();
  std::set<std::string> built;
  // VARNEK_PAGE_DIST is the build output folder; each regular file below it becomes a key of "/"
  // plus its relative path with forward slashes, so assets/x.css is expected as /assets/x.css.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(VARNEK_PAGE_DIST))
    if (entry.is_regular_file())
      built.insert("/" +
                   std::filesystem::relative(entry.path(), VARNEK_PAGE_DIST).generic_string());
  std::set<std::string> keys;
  for (const auto& file : table.files) keys.insert(std::string(file.key));
  EXPECT_EQ(keys, built);
  // Set equality alone would hide two entries sharing a key; the count of three rules that out.
  ASSERT_EQ(table.files.size(), 3u);
  EXPECT_TRUE(keys.contains("/index.html"));
  EXPECT_TRUE(find(table, "/assets/index-", ".js"));
  EXPECT_TRUE(find(table, "/assets/index-", ".css"));

  for (const auto& file : table.files) {
    const auto stored = varnek_shell::lookup_file(table, file.key);
    ASSERT_TRUE(stored) << file.key;
    const auto on_disk =
        varnek_tools::read_file(std::string(VARNEK_PAGE_DIST) + std::string(file.key));
    ASSERT_TRUE(on_disk) << file.key;
    // The bytes lookup_file gives must equal the built file exactly.
    EXPECT_EQ(text_of(*stored), *on_disk) << file.key;
    // The compressed form kept in `brotli` must also be smaller than the file, or storing it gains
    // nothing.
    EXPECT_LT(file.brotli.size(), on_disk->size()) << file.key;
  }
}

TEST(AssetTable, TheDocumentNamesTheScriptAndStyleSheetByTheirKeys) {
  const auto table = asset_table();
  const auto html = text_of(varnek_shell::lookup_file(table, "/index.html").value());
  const auto* script = find(table, "/assets/index-", ".js");
  const auto* style = find(table, "/assets/index-", ".css");
  ASSERT_TRUE(script && style);
  EXPECT_NE(html.find("src=\"" + std::string(script->key) + "\""), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"" + std::string(style->key) + "\""), std::string::npos) << html;
  // The page names /favicon.png although the table holds no such file; the serving cases below
  // show what that request gets.
  EXPECT_NE(html.find("href=\"/favicon.png\""), std::string::npos) << html;
}

TEST(AssetTable, CarriesOneScriptHashAndNoPageHashes) {
  const auto table = asset_table();
  ASSERT_EQ(table.global_script_hashes.size(), 1u);
  const std::string hash(table.global_script_hashes[0]);
  // 53 is the two quotes, the 7 characters of "sha256-", 43 base64 characters and one "=".
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(std::regex_match(hash, std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << hash;
  EXPECT_TRUE(table.per_page_hashes.empty());
}

TEST(AssetTable, EachRequestOfThePageGetsItsFileAndType) {
  const auto table = asset_table();
  const std::string origin(varnek_shell::kLocalOrigin);
  const auto html = varnek_shell::lookup_file(table, "/index.html").value();
  const std::string script(find(table, "/assets/index-", ".js")->key);
  const std::string style(find(table, "/assets/index-", ".css")->key);
  struct Case {
    std::string path;
    std::string served_key;
    std::string_view type;
  };
  // Only the first three paths are keys of the table; every other one, whether empty, a folder, a
  // missing file or a path with query and fragment, is answered with 200 and the document.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {script, script, "text/javascript"},
      {style, style, "text/css"},
      {"/favicon.png", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html?x=1#top", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto response = varnek_shell::serve_asset(table, origin + c.path, origin, origin);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.content_type, c.type) << c.path;
    EXPECT_EQ(response.body, varnek_shell::lookup_file(table, c.served_key).value()) << c.path;
  }
}

}  // namespace
}  // namespace corvast_edr_gui
