/*
 * Tests how serve_asset turns a page URL into an embedded, Brotli-compressed file. request_key
 * reduces the URL to a table key, and lookup_file finds that exact key and decompresses it.
 * Serving falls back to "/index.html" whenever the key names no file or its stream will not
 * decompress. The content type follows the file's content as well as its name. A start page that
 * is missing or corrupt gives a 500 with the reason in plain text. Fixture builds the AssetTable
 * from streams compressed by the shared brotli helper.
 */
#include "varnek_shell/asset_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brotli_for_tests.hpp"

namespace varnek_shell {
namespace {

using testing::brotli;

// Passed as the origin that request_key strips; URLs outside it map to the start page key.
constexpr std::string_view kOrigin = "varnek://localhost";

const std::string kIndexHtml = "<!DOCTYPE html><html><head></head><body>index</body></html>";
const std::string kScriptJs = "console.log('script');";
const std::string kStyleCss = "body { color: red; }";

// Holds the compressed streams and the table built from them. build returns a reference into the
// fixture, so the fixture must outlive any use of that table.
struct Fixture {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> streams;
  AssetTable table;

  // Returns the fixture so calls chain, as page_files does.
  Fixture& add(std::string key, std::vector<std::uint8_t> stream) {
    streams.emplace_back(std::move(key), std::move(stream));
    return *this;
  }
  const AssetTable& build() {
    // Clearing first keeps a second build from listing every file twice.
    table.files.clear();
    for (const auto& [key, stream] : streams) table.files.push_back({key, stream});
    return table;
  }
};

// Besides ordinary pages this set holds entries meant to miss or mislead: a stream that is not
// Brotli, files whose content disagrees with their extension, a text file, and HTML with invalid
// UTF-8.
Fixture page_files() {
  Fixture f;
  f.add("/index.html", brotli(kIndexHtml))
      .add("/assets/index-DCp6rgtL.js", brotli(kScriptJs))
      .add("/assets/index-E9869DK9.css", brotli(kStyleCss))
      .add("/about.html", brotli("<html><body>about</body></html>"))
      .add("/docs/index.html", brotli("<html><body>docs</body></html>"))
      .add("/icon.svg", brotli("<svg xmlns='http://www.w3.org/2000/svg'></svg>"))
      .add("/broken.js", {0x01, 0x02, 0x03, 0x04})
      .add("/odd.js", brotli("  <script>alert(1)</script>"))
      .add("/notes.css", brotli("hello"))
      .add("/readme.txt", brotli("plain words"))
      .add("/picture.js", brotli(std::string("\x89PNG\r\n\x1A\n....", 12)))
      .add("/bad-utf8.html", brotli("<html>\xFF\xFEok</html>"));
  return f;
}

std::string text_of(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

struct ServeCase {
  std::string url;
  std::string body;
  std::string type;
};
// Test listings show the request, not the case's bytes.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.url; }

class ServeTable : public ::testing::TestWithParam<ServeCase> {};

// Every case expects status 200, fallbacks included; the last argument to serve_asset is the
// origin echoed back in the CORS header.
TEST_P(ServeTable, ServesTheFileWithItsType) {
  auto files = page_files();
  const auto& c = GetParam();
  const auto r = serve_asset(files.build(), c.url, kOrigin, "varnek://localhost");
  EXPECT_EQ(r.status, 200) << c.url;
  EXPECT_EQ(text_of(r), c.body) << c.url;
  EXPECT_EQ(r.content_type, c.type) << c.url;
}

const std::string kAboutHtml = "<html><body>about</body></html>";
const std::string kDocsHtml = "<html><body>docs</body></html>";

// Query and fragment are dropped. "/assets/" reduces to "/assets", which names no file, so the
// start page comes back. "/about" finds "/about.html" and "/docs" finds "/docs/index.html".
// Escapes decode before backslashes become slashes, so %5C acts like a backslash.
// "/assets/../index.html" keeps its ".." in the key, misses, and lands on the start page anyway.
// broken.js and the foreign https URL also fall back. odd.js is served as HTML and picture.js by
// its content. Invalid UTF-8 in HTML comes back replaced rather than refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServeTable,
    ::testing::Values(
        ServeCase{"varnek://localhost/index.html", kIndexHtml, "text/html"},
        ServeCase{"varnek://localhost/", kIndexHtml, "text/html"},
        ServeCase{"varnek://localhost", kIndexHtml, "text/html"},
        ServeCase{"varnek://localhost/assets/index-DCp6rgtL.js", kScriptJs, "text/javascript"},
        ServeCase{"varnek://localhost/assets/index-E9869DK9.css", kStyleCss, "text/css"},
        ServeCase{"varnek://localhost/favicon.png", kIndexHtml, "text/html"},
        ServeCase{"varnek://localhost/index.html?lang=en", kIndexHtml, "text/html"},
        ServeCase{"varnek://localhost/index.html#top", kIndexHtml, "text/html"},
        ServeCase{"varnek://localhost/assets/index-DCp6rgtL.js?v=1#x", kScriptJs,
                  "text/javascript"},
        ServeCase{"varnek://localhost/assets/", kIndexHtml, "text/html"},
        ServeCase{"varnek://localhost/assets/index%2DDCp6rgtL.js", kScriptJs, "text/javascript"},
        ServeCase{"varnek://localhost/assets\\index-DCp6rgtL.js", kScriptJs, "text/javascript"},
        ServeCase{"varnek://localhost/assets%5Cindex-DCp6rgtL.js", kScriptJs, "text/javascript"},
        ServeCase{"varnek://localhost//assets//./index-DCp6rgtL.js", kScriptJs, "text/javascript"},
        ServeCase{"varnek://localhost/assets/../index.html", kIndexHtml, "text/html"},
        ServeCase{"varnek://localhost/about", kAboutHtml, "text/html"},
        ServeCase{"varnek://localhost/docs", kDocsHtml, "text/html"},
        ServeCase{"varnek://localhost/docs/", kDocsHtml, "text/html"},
        ServeCase{"varnek://localhost/icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'></svg>",
                  "image/svg+xml"},
        ServeCase{"varnek://localhost/broken.js", kIndexHtml, "text/html"},
        ServeCase{"varnek://localhost/odd.js", "  <script>alert(1)</script>", "text/html"},
        ServeCase{"varnek://localhost/notes.css", "hello", "text/css"},
        ServeCase{"varnek://localhost/readme.txt", "plain words", "text/html"},
        ServeCase{"varnek://localhost/picture.js", std::string("\x89PNG\r\n\x1A\n....", 12),
                  "image/png"},
        ServeCase{"varnek://localhost/bad-utf8.html", "<html>\xEF\xBF\xBD\xEF\xBF\xBDok</html>",
                  "text/html"},
        ServeCase{"https://example.com/assets/index-DCp6rgtL.js", kIndexHtml, "text/html"}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// Slashes collapse, and "." segments and a trailing slash vanish, but ".." stays. Valid percent
// escapes decode, multibyte UTF-8 included, and one decoding to invalid UTF-8 is replaced. A lone
// "%" or a non-hex escape stays literal. The path ends at whichever of "?" or "#" comes first, and
// an empty or foreign URL gives the start page key.
TEST(RequestKey, NormalisesThePath) {
  struct Case {
    std::string url;
    std::string key;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"varnek://localhost/index.html", "/index.html"},
           {"varnek://localhost/", "/index.html"},
           {"varnek://localhost", "/index.html"},
           {"", "/index.html"},
           {"https://elsewhere/x.js", "/index.html"},
           {"varnek://localhost/a/b/", "/a/b"},
           {"varnek://localhost/a//b", "/a/b"},
           {"varnek://localhost/a/./b", "/a/b"},
           {"varnek://localhost/a/../b", "/a/../b"},
           {"varnek://localhost/a\\\\b", "/a/b"},
           {"varnek://localhost/a%20b", "/a b"},
           {"varnek://localhost/%FF", "/\xEF\xBF\xBD"},
           {"varnek://localhost/%E6%97%A5", "/\xE6\x97\xA5"},
           {"varnek://localhost/100%", "/100%"},
           {"varnek://localhost/%zz", "/%zz"},
           {"varnek://localhost/x?y/z", "/x"},
           {"varnek://localhost/x#y?z", "/x"},
       })
    EXPECT_EQ(request_key(c.url, kOrigin), c.key) << c.url;
}

// Exactly one header comes back, carrying the origin given as serve_asset's fourth argument.
TEST(Serve, AllowsTheWindowsOrigin) {
  auto files = page_files();
  const auto r =
      serve_asset(files.build(), "varnek://localhost/index.html", kOrigin, "varnek://localhost");
  ASSERT_EQ(r.headers.size(), 1U);
  EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(r.headers[0].second, "varnek://localhost");
}

// "/missing" misses, then the start page fallback misses too, so the reason names "/index.html".
TEST(Serve, NoStartPageGives500WithTheReason) {
  Fixture f;
  f.add("/assets/index-DCp6rgtL.js", brotli(kScriptJs));
  const auto r =
      serve_asset(f.build(), "varnek://localhost/missing", kOrigin, "varnek://localhost");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(text_of(r), "no embedded file /index.html");
}

// Only the prefix of the reason is fixed; what follows it is left open.
TEST(Serve, CorruptStartPageGives500WithTheReason) {
  Fixture f;
  f.add("/index.html", {0xFF, 0xFF, 0xFF});
  const auto r = serve_asset(f.build(), "varnek://localhost/", kOrigin, "varnek://localhost");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(text_of(r).starts_with("embedded file /index.html does not decompress"))
      << text_of(r);
}

// Lookup adds no leading slash, no ".html" and no fallback, since those belong to serve_asset. An
// undecodable stream is reported as absent.
TEST(Lookup, ExactKeyOnly) {
  auto files = page_files();
  const auto& table = files.build();
  const auto found = lookup_file(table, "/assets/index-E9869DK9.css");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::string(found->begin(), found->end()), kStyleCss);
  EXPECT_FALSE(lookup_file(table, "assets/index-E9869DK9.css").has_value());
  EXPECT_FALSE(lookup_file(table, "/about").has_value());
  EXPECT_FALSE(lookup_file(table, "/broken.js").has_value());
}

// A stream cut two bytes short and one with a byte appended are both refused. Compressed empty
// text yields a present but empty file, so absence and emptiness stay distinct.
TEST(Lookup, TruncatedAndTrailingStreamsDoNotDecompress) {
  auto whole = brotli(kIndexHtml);
  Fixture f;
  f.add("/cut", std::vector<std::uint8_t>(whole.begin(), whole.end() - 2));
  auto trailing = whole;
  trailing.push_back(0);
  f.add("/trailing", trailing);
  f.add("/empty-file", brotli(""));
  const auto& table = f.build();
  EXPECT_FALSE(lookup_file(table, "/cut").has_value());
  EXPECT_FALSE(lookup_file(table, "/trailing").has_value());
  const auto empty = lookup_file(table, "/empty-file");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Twenty thousand numbered lines must come back whole, byte for byte.
TEST(Lookup, LargeFileDecompressesWhole) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  Fixture f;
  f.add("/big.js", brotli(big));
  const auto found = lookup_file(f.build(), "/big.js");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std::string(found->begin(), found->end()), big);
}

}  // namespace
}  // namespace varnek_shell
