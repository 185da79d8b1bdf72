// The window as X and a person see it: its frame, its pictures with what the program recorded
// of real changes, its language list open, and the layout of the data folder's line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "context.hpp"
#include "e2e_support.hpp"

namespace corvast_edr_gui::testing {
namespace {

// The 32 x 32 image among the window's icons, as RGBA bytes.
std::vector<std::uint8_t> icon_32(const std::vector<unsigned long>& cardinals) {
  // Walks the icon list one image at a time: each image is a width and a height followed by width
  // × height ARGB values, so the loop needs at least those two header values left. With a 16 × 16
  // image first, the header at 0 is skipped by 2 + 256 to 258, where a 32 × 32 header would be
  // found.
  for (std::size_t i = 0; i + 2 <= cardinals.size();) {
    const auto w = cardinals[i], h = cardinals[i + 1];
    // An image whose pixels would run past the end of the list stops the search, so a cut-short
    // property gives an empty result instead of a read beyond it.
    if (i + 2 + w * h > cardinals.size()) break;
    if (w == 32 && h == 32) {
      std::vector<std::uint8_t> rgba;
      for (std::size_t p = 0; p < w * h; ++p) {
        const auto argb = cardinals[i + 2 + p];
        // Each value is turned from ARGB into RGBA bytes: red from bits 16 to 23, green from 8 to
        // 15, blue from the low byte, alpha from the top; each cast keeps only the low 8 bits of
        // its shift. So 0xFF102030 becomes 0x10, 0x20, 0x30, 0xFF, and a 32 × 32 image gives 4096
        // bytes.
        rgba.insert(rgba.end(),
                    {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                     static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)});
      }
      return rgba;
    }
    i += 2 + w * h;
  }
  // Empty when no 32 × 32 image is present, which the caller's size check then reports.
  return {};
}

// True when each of red, green and blue lies within 2 of the expected number: (30, 31, 33) is near
// [31, 31, 31], while (28, 31, 31) is not. `expected` is a JSON array of three integers, here the
// page's computed background colour.
bool near(const std::array<std::uint8_t, 3>& colour, const nlohmann::json& expected) {
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs(colour[i] - expected[i].get<int>()) > 2) return false;
  return true;
}

// Watches real file changes in the page's feed, then checks the window from the X side and saves
// one screenshot per language and one with the language list open.
TEST_F(E2E, TheWindowFromXAndAScreenshotInEachLanguage) {
  const auto data_dir = home_.data_dir();
  const auto documents = home_.path() / "Documents";
  // One file to modify, one to rename and one to delete; the configuration lists three paths,
  // which is why three path items are awaited below.
  write_file(documents / "report.docx", "draft\n");
  write_file(documents / "draft.txt", "ideas\n");
  write_file(documents / "old.tmp", "scratch\n");
  write_file(data_dir / "config.json",
             config_with({"/etc/hosts", (home_.path() / ".ssh").string(), documents.string()}));

  const auto ran = run_session([&](const Page& page, commands::AppState&) {
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 3;"));
    // The header's button; the wait after it expects the switched-on badge to appear.
    page.click(".app-header .btn");
    ASSERT_TRUE(page.wait_until("return document.querySelector('.badge-on') !== null;"));
    // The watch is in place a moment after the start answers: edit until one change lands.
    ASSERT_TRUE(wait_for([&] {
      // Every poll appends another line, so the file is changed again until the watch records a
      // change; the report file can end up modified several times.
      std::ofstream(documents / "report.docx", std::ios::app) << "edit\n";
      return page.eval("return document.querySelectorAll('.event-item').length > 0;") == true;
    }));
    // One change of each other kind: created, renamed, deleted. Together with the modification
    // above, these are the four labels awaited next.
    write_file(documents / "notes.txt", "meeting at nine\n");
    std::filesystem::rename(documents / "draft.txt", documents / "plan.txt");
    std::filesystem::remove(documents / "old.tmp");
    ASSERT_TRUE(page.wait_until(
        "const labels = [...document.querySelectorAll('.event-label')].map(l => l.textContent);"
        "return ['modified', 'created', 'renamed', 'deleted']"
        "  .every(k => labels.includes('file_access:' + k + ':DETECTED'));"))
        << nlohmann::json(page.texts(".event-label"));
    // Once the changes settle, the feed shows the log's records, every one a critical one.
    ASSERT_TRUE(wait_for([&] {
      // The log is read afresh on every poll, and the feed must show exactly as many items as it
      // holds lines; this only holds once the page has taken in every record written so far.
      std::ifstream log(data_dir / "events.jsonl");
      std::size_t lines = 0;
      for (std::string line; std::getline(log, line);) ++lines;
      return page.texts(".event-item").size() == lines;
    }));
    for (const auto& severity : page.texts(".event-severity")) EXPECT_EQ(severity, "CRITICAL");

    std::optional<XWindowInfo> window;
    // Searched by this process's id, since run_session runs the shell in this process; polled
    // because the window may not be known to X yet.
    ASSERT_TRUE(
        wait_for([&] { return (window = find_window(::getpid(), "VARNEK EDR")).has_value(); }));
    EXPECT_EQ(window->net_wm_name, "VARNEK EDR");
    EXPECT_EQ(window->width, 1100);
    EXPECT_EQ(window->height, 760);
    // On the 1920 × 1080 display this is x = (1920 − 1100) / 2 = 410 and y = (1080 − 760) / 2 =
    // 160, with 1 pixel of tolerance.
    EXPECT_NEAR(window->x, (window->screen_width - 1100) / 2, 1) << "centred";
    EXPECT_NEAR(window->y, (window->screen_height - 760) / 2, 1) << "centred";
    const auto icon = icon_32(window->net_wm_icon);
    // 32 × 32 pixels × 4 bytes = 4096.
    ASSERT_EQ(icon.size(), 4096u) << "the window has no 32 x 32 icon";
    EXPECT_TRUE(std::equal(icon.begin(), icon.end(), APP_ICON_RGBA.begin()))
        << "the icon is not the shield";
    // The page is dark, the frame is the system's: the test display's choice is light.
    EXPECT_NE(window->gtk_theme_variant, "dark");

    // Two frames are awaited so the screenshot holds what the page has painted.
    ASSERT_EQ(page.eval(kPainted), true);
    EXPECT_TRUE(save_window_png(window->id, screenshot_dir() / "window-ja.png"));
    // The value is set and a change event is dispatched by hand, because setting the value alone
    // fires no event; the badge's English text then shows that the page switched.
    page.eval(
        "const s = document.querySelector('.lang-select'); s.value = 'en';"
        "s.dispatchEvent(new Event('change'));");
    ASSERT_TRUE(
        page.wait_until("return document.querySelector('.badge').textContent === 'Monitoring';"));
    ASSERT_EQ(page.eval(kPainted), true);
    EXPECT_TRUE(save_window_png(window->id, screenshot_dir() / "window-en.png"));

    // The language select's list, open: drawn by the toolkit below the select, in its colours.
    const auto select = page.eval(
        "const s = document.querySelector('.lang-select'); const r = s.getBoundingClientRect();"
        "return { click: [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)],"
        "         in_list: [Math.floor(r.right) - 6, Math.ceil(r.bottom) + 6],"
        "         ground: getComputedStyle(s).backgroundColor.match(/\\d+/g).map(Number) };");
    // The page returned the centre of the select to click, a point 6 pixels in from its right edge
    // and 6 below its bottom where an open list would be drawn, and its background as numbers
    // taken from the "rgb(...)" text. A failing script returns {"error": ...} with no "click",
    // which stops the test here.
    ASSERT_TRUE(select.contains("click")) << select;
    std::optional<std::array<std::uint8_t, 3>> shown;
    // The sampled pixel is kept in `shown` so the failure message can report what was seen there.
    auto list_drawn = [&] {
      shown = window_pixel(window->id, select["in_list"][0], select["in_list"][1]);
      return shown && near(*shown, select["ground"]);
    };
    // On a busy machine a click can come before the page takes it: one that opened nothing
    // (the page's own colour still shows there) is made again.
    bool drawn = false;
    // At most three clicks, each given 5 seconds for the list to show at the sampled point.
    for (int attempt = 0; attempt < 3 && !drawn; ++attempt) {
      EXPECT_TRUE(click_in_window(window->id, select["click"][0], select["click"][1]));
      drawn = wait_for(list_drawn, std::chrono::seconds(5));
      if (!drawn) {
        // Escape is sent before the next click.
        EXPECT_TRUE(type_keys("\x1b"));
      }
    }
    EXPECT_TRUE(drawn) << "the open list is not drawn in the select's colours: "
                       << (shown ? nlohmann::json(*shown).dump() : "nothing") << " for "
                       << select["ground"];
    EXPECT_TRUE(save_window_png(window->id, screenshot_dir() / "window-en-select-open.png"));
    // Escape closes the list before `drive` returns and the window is closed.
    EXPECT_TRUE(type_keys("\x1b"));
  });
  // On failure `ran` holds the shell's error text or the line saying that the context was not
  // built.
  ASSERT_TRUE(ran) << ran.error();
  // Each screenshot must be larger than 10,000 bytes.
  for (const char* name : {"window-ja.png", "window-en.png", "window-en-select-open.png"})
    EXPECT_GT(std::filesystem::file_size(screenshot_dir() / name), 10'000u) << name;
}

// The data folder's line breaks between folders; a folder name longer than the line wraps
// inside it rather than running out of the panel.
TEST_F(E2E, TheDataFolderLineBreaksBetweenFolders) {
  // No configuration is written here, and two path items are awaited before the layout is
  // measured.
  const auto ran = run_session([&](const Page& page, commands::AppState&) {
    ASSERT_TRUE(page.wait_until("return document.querySelectorAll('.path-item').length === 2;"));
    // The path starts after the line's first space and is split into pieces that each end with
    // "/", plus the last one. The widest piece is measured in the line's own font. At each width a
    // break is recorded where a character's top lies more than 4 pixels below the previous
    // character's top. `inside` keeps the breaks that fall neither at the path's start nor right
    // after "/" or a space, marked with "|" for the message. "fitting" is the widest piece plus 8
    // pixels, so every folder fits; "narrow" is half of it, so the widest name must wrap.
    const auto laid_out = page.eval(R"JS(
      const line = document.querySelector('.data-dir');
      const text = line.textContent;
      const start = text.indexOf(' ') + 1;
      // The widest folder name, in the line's own font.
      const probe = line.appendChild(document.createElement('span'));
      let widest = 0;
      for (const piece of text.slice(start).match(/[^/]*\/|[^/]+$/g)) {
        probe.textContent = piece;
        widest = Math.max(widest, probe.getBoundingClientRect().width);
      }
      probe.remove();
      const layout = async (width) => {
        line.style.width = width + 'px';
        await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
        // Where a character starts lower than the one before it, a line has ended.
        const breaks = [];
        let at = 0, top = null;
        const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
        for (let node; (node = walker.nextNode());) {
          for (let i = 0; i < node.length; ++i, ++at) {
            const range = document.createRange();
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const rect = range.getClientRects()[0];
            if (!rect || rect.width === 0) continue;
            if (top !== null && rect.top > top + 4) breaks.push(at);
            top = rect.top;
          }
        }
        const inside = breaks.filter(i => i !== start && text[i - 1] !== '/' && text[i - 1] !== ' ')
                             .map(i => text.slice(0, i) + '|' + text.slice(i));
        return { breaks: breaks.length, inside, overflows: line.scrollWidth > line.clientWidth };
      };
      return { fitting: await layout(Math.ceil(widest) + 8),
               narrow: await layout(Math.floor(widest / 2)) };
    )JS");
    ASSERT_TRUE(laid_out.contains("fitting")) << laid_out;
    // At the fitting width the line must break at least once, only between folders or after the
    // label, and must not overflow.
    EXPECT_GE(laid_out["fitting"]["breaks"], 1) << laid_out;
    EXPECT_EQ(laid_out["fitting"]["inside"], nlohmann::json::array()) << laid_out;
    EXPECT_EQ(laid_out["fitting"]["overflows"], false) << laid_out;
    // At half the widest name the name wraps inside itself instead of overflowing the line.
    EXPECT_EQ(laid_out["narrow"]["overflows"], false) << laid_out;
  });
  ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace corvast_edr_gui::testing
