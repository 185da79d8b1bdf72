#pragma once
// What the end-to-end tests share: a private home folder and X display per test, the program's
// parts run as start-up runs them, the page driven through the shell's test control, the real
// executable as a child process, and the X side of its window.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <varnek_shell/control.hpp>
#include <varnek_shell/shell.hpp>
#include <varnek_test/home.hpp>
#include <vector>

#include "commands.hpp"

namespace corvast_edr_gui::testing {

using namespace std::chrono_literals;

// The shared wait, with the longer deadline and the slower polling that a window asks for.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds timeout = 20s) {
  return varnek_test::wait_for(condition, timeout, 25ms);
}

// A private home folder with the program's data folder in it.
class TempHome : public varnek_test::PrivateHome {
 public:
  std::filesystem::path data_dir() const { return path() / ".corvast-edr"; }
};

using varnek_test::read_file;
using varnek_test::write_file;

// An Xvfb server of this test's own (1920 x 1080, 24 bits), set as DISPLAY; so windows of
// tests running side by side never overlap and a screenshot shows only this test's window.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The page in the window, driven through the shell's test control.
class Page {
 public:
  explicit Page(varnek_shell::Control control) : control_(std::move(control)) {}

  // Runs an async function body in the page; its result as JSON, or the script's error
  // (as {"error": text}).
  nlohmann::json eval(std::string_view body) const;
  // Waits until the body returns true.
  bool wait_until(std::string_view body, std::chrono::milliseconds timeout = 20s) const;
  // Text of the first element matching a CSS selector; null when there is none.
  nlohmann::json text(std::string_view selector) const;
  // Texts of every element matching the selector.
  std::vector<std::string> texts(std::string_view selector) const;
  void click(std::string_view selector) const;

  const varnek_shell::Control& control() const { return control_; }

 private:
  varnek_shell::Control control_;
};

// Runs the program's own start-up sequence (data folder from HOME, AppState, the context built
// on its thread, the shell with the router) on this thread, with `drive` on a second thread
// once the page has loaded. The window is closed when `drive` returns. Returns how the run
// ended: the shell's error text, or a line saying that the context was not built.
std::expected<void, std::string> run_session(
    const std::function<void(const Page&, commands::AppState&)>& drive);

// A JS string literal of a text.
std::string js(std::string_view text);

// A configuration file with these protected paths, as the program writes it.
inline std::string config_with(const std::vector<std::string>& paths) {
  nlohmann::ordered_json config{{"protected_paths", paths}, {"process_telemetry", false}};
  return config.dump(2);
}

// The fixture of every end-to-end test: a home folder and an X display of its own.
class E2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()); }
  TempHome home_;
  PrivateDisplay display_;
};

// Waits for two animation frames, so what the script changed has been painted.
inline constexpr std::string_view kPainted =
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;";

// A child process of the real executable.
struct Child {
  pid_t pid = -1;
  std::filesystem::path out;  // its standard output and error, each in a file
  std::filesystem::path err;
};
// Starts `program` with this process's environment, changed by `env` (a value of nullopt
// removes the variable); no arguments. The standard descriptors listed in `closed` are closed
// in the child instead.
Child spawn(const std::filesystem::path& program,
            const std::map<std::string, std::optional<std::string>>& env,
            const std::filesystem::path& output_dir, const std::vector<int>& closed = {});
// Its exit code once it has exited, or none if it did not within `timeout` (it is then killed).
std::optional<int> wait_exit(const Child& child, std::chrono::milliseconds timeout = 30s);

// The X side of a window: found by its process and title on the current DISPLAY.
struct XWindowInfo {
  unsigned long id = 0;
  std::string net_wm_name;
  std::vector<unsigned long> net_wm_icon;   // width, height, then ARGB pixels, per image
  std::string gtk_theme_variant;            // "dark" when the toolkit draws it dark
  int x = 0, y = 0, width = 0, height = 0;  // geometry relative to the screen
  int screen_width = 0, screen_height = 0;
};
std::optional<XWindowInfo> find_window(pid_t pid, std::string_view title);
// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
bool request_close(unsigned long window);
// Clicks the first mouse button at a point of the window, as a user would (XTest).
bool click_in_window(unsigned long window, int x, int y);
// Types text as a user would, one key press and release per character (letters, digits, "/"
// and "\x1b" for Escape), into whatever has the keyboard focus.
bool type_keys(std::string_view text);
// Saves what the window shows, once it has settled, as a PNG (8-bit RGB).
bool save_window_png(unsigned long window, const std::filesystem::path& file);
// The colour on the screen at a point of the window (a pop-up of it over it included), as
// red, green and blue.
std::optional<std::array<std::uint8_t, 3>> window_pixel(unsigned long window, int x, int y);

// Where the test run leaves its screenshots for a person to look at.
std::filesystem::path screenshot_dir();

}  // namespace corvast_edr_gui::testing
