// The real executable as a user starts it: no arguments, a home folder of its own, and either
// an X display of its own or none at all.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "context.hpp"
#include "e2e_support.hpp"

namespace corvast_edr_gui::testing {
namespace {

const std::filesystem::path kProgram = VARNEK_PROGRAM;

// The child's window once it shows; none when the child ended first or showed none in time.
std::optional<XWindowInfo> shown_window(const Child& child) {
  std::optional<XWindowInfo> window;
  wait_for(
      [&] {
        return (window = find_window(child.pid, "VARNEK EDR")).has_value() ||
               ::waitpid(child.pid, nullptr, WNOHANG) == child.pid;
      },
      60s);
  return window;
}

// The page loads and asks for the status, which writes the default configuration.
void expect_the_page_to_ask_for_the_status(const TempHome& home, const Child& child) {
  EXPECT_TRUE(
      wait_for([&] { return std::filesystem::exists(home.data_dir() / "config.json"); }, 30s))
      << read_file(child.err);
}

// Closes the window as a user would: the program ends with exit code 0.
void close_and_expect_exit_zero(const Child& child, const XWindowInfo& window) {
  ASSERT_TRUE(request_close(window.id));
  const auto code = wait_exit(child);
  ASSERT_TRUE(code) << "it did not end after its window was closed";
  EXPECT_EQ(*code, 0) << read_file(child.err);
}

TEST(Program, WithoutADisplayItExitsWithOneAndSaysWhy) {
  TempHome home;
  const auto child =
      spawn(kProgram, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, home.path());
  const auto code = wait_exit(child);
  ASSERT_TRUE(code) << "it did not end";
  EXPECT_EQ(*code, 1);
  const auto err = read_file(child.err);
  EXPECT_TRUE(err.starts_with("Failed to run VARNEK EDR: ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(read_file(child.out), "");
  // The data folder is made before the shell runs.
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
}

TEST(Program, ADataFolderThatIsNotToBeUsedIsSaidOnceAtStartUpAndLeftAlone) {
  TempHome home;
  const auto theirs = home.path() / "theirs";
  std::filesystem::create_directory(theirs);
  write_file(theirs / "config.json", R"({"protected_paths": ["/what/they/chose"]})");
  std::filesystem::create_directory_symlink(theirs, home.data_dir());
  const auto child =
      spawn(kProgram, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, home.path());
  ASSERT_TRUE(wait_exit(child)) << "it did not end";
  const std::string line =
      "data folder " + home.data_dir().string() + " is not used: it is a symbolic link\n";
  const auto err = read_file(child.err);
  EXPECT_TRUE(err.starts_with(line)) << err;
  EXPECT_EQ(err.find(line, line.size()), std::string::npos) << err;
  EXPECT_EQ(read_file(theirs / "config.json"), R"({"protected_paths": ["/what/they/chose"]})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(theirs), {}), 1);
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
    FAIL() << "no window; standard error: " << read_file(child.err);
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

  expect_the_page_to_ask_for_the_status(home, child);
  close_and_expect_exit_zero(child, *window);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "clean_shutdown"));
}

// Where the child's descriptor `fd` points.
std::string descriptor_target(pid_t pid, int fd) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "closed" : target.string();
}

TEST(Program, StartedWithClosedStandardStreamsItKeepsThemOnDevNull) {
  TempHome home;
  PrivateDisplay display;
  ASSERT_TRUE(display.ok());
  const auto child = spawn(kProgram, {}, home.path(), {0, 1, 2});
  ASSERT_GT(child.pid, 0);
  const auto window = shown_window(child);
  ASSERT_TRUE(window) << "no window";
  // By now the X connection, the web view's sockets and the log's folder are all open.
  for (const int fd : {0, 1, 2}) EXPECT_EQ(descriptor_target(child.pid, fd), "/dev/null") << fd;
  close_and_expect_exit_zero(child, *window);
}

TEST(Program, OpensItsWindowWhenTheCacheFolderCannotBeMade) {
  TempHome home;
  PrivateDisplay display;
  ASSERT_TRUE(display.ok());
  // A regular file where the cache folder should be: nothing can be stored under it.
  write_file(home.path() / "cache-file", "not a folder");
  const auto child =
      spawn(kProgram, {{"XDG_CACHE_HOME", (home.path() / "cache-file").string()}}, home.path());
  ASSERT_GT(child.pid, 0);
  const auto window = shown_window(child);
  ASSERT_TRUE(window) << "no window; standard error: " << read_file(child.err);
  expect_the_page_to_ask_for_the_status(home, child);
  close_and_expect_exit_zero(child, *window);
}

}  // namespace
}  // namespace corvast_edr_gui::testing
