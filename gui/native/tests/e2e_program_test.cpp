// The real executable as a user starts it: no arguments, a home folder of its own, and either
// an X display of its own or none at all.
#include <gtest/gtest.h>

#include "context.hpp"
#include "e2e_support.hpp"

namespace corvast_edr_gui::e2e {
namespace {

const std::filesystem::path kProgram = VARNEK_PROGRAM;

TEST(Program, WithoutADisplayItExitsWithOneAndSaysWhy) {
  TempHome home;
  const auto child =
      spawn(kProgram, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, home.path());
  const auto code = wait_exit(child);
  ASSERT_TRUE(code) << "it did not end";
  EXPECT_EQ(*code, 1);
  const auto err = read_text(child.err);
  EXPECT_TRUE(err.starts_with("Failed to run VARNEK EDR: ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(read_text(child.out), "");
  // The data folder is made before the shell runs.
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
}

TEST(Program, OpensItsWindowWithTitleAndIconAndExitsWithZeroWhenClosed) {
  TempHome home;
  PrivateDisplay display;
  ASSERT_TRUE(display.ok());
  const auto child = spawn(kProgram, {}, home.path());
  ASSERT_GT(child.pid, 0);

  std::optional<XWindowInfo> window;
  const bool shown =
      wait_for([&] { return (window = find_window(child.pid, "VARNEK EDR")).has_value(); }, 60s);
  if (!shown) {
    wait_exit(child, 1s);
    FAIL() << "no window; standard error: " << read_text(child.err);
  }
  EXPECT_EQ(window->net_wm_name, "VARNEK EDR");
  EXPECT_EQ(window->width, 1100);
  EXPECT_EQ(window->height, 760);
  ASSERT_GE(window->net_wm_icon.size(), 2u + 32 * 32);
  EXPECT_EQ(window->net_wm_icon[0], 32u);
  EXPECT_EQ(window->net_wm_icon[1], 32u);
  const auto argb = [](std::size_t p) {
    const auto* px = &APP_ICON_RGBA[p * 4];
    return (static_cast<unsigned long>(px[3]) << 24) | (static_cast<unsigned long>(px[0]) << 16) |
           (static_cast<unsigned long>(px[1]) << 8) | px[2];
  };
  std::size_t same = 0;
  for (std::size_t p = 0; p < 1024; ++p) same += window->net_wm_icon[2 + p] == argb(p);
  EXPECT_EQ(same, 1024u) << "the window's icon is not the program's shield";

  // The page loads and asks for the status, which writes the default configuration.
  EXPECT_TRUE(
      wait_for([&] { return std::filesystem::exists(home.data_dir() / "config.json"); }, 30s))
      << read_text(child.err);

  ASSERT_TRUE(request_close(window->id));
  const auto code = wait_exit(child);
  ASSERT_TRUE(code) << "it did not end after its window was closed";
  EXPECT_EQ(*code, 0) << read_text(child.err);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "clean_shutdown"));
}

}  // namespace
}  // namespace corvast_edr_gui::e2e
