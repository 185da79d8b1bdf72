/*
 * Support for the end-to-end tests: it starts a private Xvfb server and points this process at it,
 * runs the program in this process while a second thread drives its page, or spawns the real
 * executable as a child with an edited environment and its output in files. It then finds the
 * child's window over a fresh X connection by process id and title, reads its properties, sends it
 * a close request, fakes pointer and key input through XTest, and reads its pixels from the screen
 * for PNG pictures. Each X helper opens and closes its own connection, which finds the server
 * through the DISPLAY variable that PrivateDisplay sets.
 */
#include "e2e_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <variant>

#include "startup_sequence.hpp"

// Last: Xlib's macros (None, Status, Bool, ...) would break the C++ headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

// The process's environment, handed to Xvfb as it is and copied into a child's edited environment.
extern char** environ;

namespace corvast_edr_gui::testing {

// ---- display ---------------------------------------------------------------------------------

PrivateDisplay::PrivateDisplay() {
  // Xvfb writes its display number into this pipe; if the pipe cannot be made, the constructor
  // returns without starting Xvfb.
  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb's own standard streams go to /dev/null, so only the display number comes back.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The read end goes first: when it is fd 3 itself, closing it after the dup would close
  // the write end that Xvfb reports on.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Descriptor 3 in Xvfb is the pipe's write end, matching the "-displayfd 3" argument below.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // With -displayfd Xvfb picks a free display number and writes it with a newline; -noreset keeps
  // the server from resetting when its last client disconnects.
  std::vector<std::string> args = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                   "1920x1080x24", "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    // With pid_ at -1 the destructor has nothing to kill.
    pid_ = -1;
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start Xvfb: " << std::strerror(rc);
    return;
  }
  std::string number;
  pollfd readable{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Reads until a newline arrives or 20 seconds pass; each poll waits at most 200 ms, so the
  // deadline is checked often even while nothing comes.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&readable, 1, 200) <= 0) continue;
    char buffer[32];
    const auto n = ::read(fds[0], buffer, sizeof buffer);
    // End of file (Xvfb ended) or a read error stops waiting at once.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Without a newline the server may still run; pid_ is set, so the destructor stops it.
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb gave no display number";
    return;
  }
  // For example "99\n" from Xvfb gives ":99"; setting DISPLAY here makes every later
  // XOpenDisplay(nullptr) and every spawned child use this server, and dropping WAYLAND_DISPLAY
  // leaves X as the only display.
  name_ = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", name_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XAUTHORITY");
}

// Stops the server and waits for it, so no Xvfb outlives the test.
PrivateDisplay::~PrivateDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// ---- page ------------------------------------------------------------------------------------

std::string js(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Failures become an {"error": ...} object rather than an exception, so a caller comparing the
// result to true or reading it as an array simply sees no match.
nlohmann::json Page::eval(std::string_view body) const {
  const auto result = control_.eval(body);
  if (!result) return nlohmann::json{{"error", result.error()}};
  auto parsed = nlohmann::json::parse(*result, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json{{"error", "not JSON: " + *result}};
  return parsed;
}

// Only a JSON true counts; an error object or any other value means not yet, until the timeout.
bool Page::wait_until(std::string_view body, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return eval(body) == true; }, timeout);
}

// The selector is passed through js() as a JSON string literal, so quotes in it cannot break the
// script; no match gives null.
nlohmann::json Page::text(std::string_view selector) const {
  return eval("const e = document.querySelector(" + js(selector) +
              "); return e ? e.textContent : null;");
}

// A result that is not an array, such as an error object, gives an empty list.
std::vector<std::string> Page::texts(std::string_view selector) const {
  const auto all =
      eval("return [...document.querySelectorAll(" + js(selector) + ")].map(e => e.textContent);");
  std::vector<std::string> out;
  if (all.is_array())
    for (const auto& t : all) out.push_back(t.get<std::string>());
  return out;
}

// Clicks through the DOM rather than with real input; a miss is a non-fatal test failure.
void Page::click(std::string_view selector) const {
  const auto clicked = eval("const e = document.querySelector(" + js(selector) +
                            "); if (!e) return false; e.click(); return true;");
  EXPECT_EQ(clicked, true) << "nothing to click at " << selector;
}

// Runs the program in this process; once the shell starts, a driver thread waits up to 60 s for
// the page, runs drive, and then closes the page in either case, which lets run_program return.
std::expected<void, std::string> run_session(
    const std::function<void(const Page&, commands::AppState&)>& drive) {
  std::optional<Page> page;
  std::thread driver;
  const auto ran =
      startup::run_program({.on_started =
                                [&](varnek_shell::Shell& shell, commands::AppState& state) {
                                  // The page is kept in this function's frame, and the driver
                                  // thread holds a reference to it.
                                  page.emplace(varnek_shell::Control(shell));
                                  driver = std::thread([&page, &state, &drive] {
                                    if (page->control().wait_loaded(60s)) {
                                      drive(*page, state);
                                    } else {
                                      ADD_FAILURE() << "the page did not load";
                                    }
                                    page->control().close();
                                  });
                                },
                            .on_closed = {}});
  if (!ran && page) page->control().close();  // lets the driver's wait end at once
  // Joined before return because the thread uses page and drive, which live in this frame.
  if (driver.joinable()) driver.join();
  if (ran) return {};
  // The error is either NoContext or a ShellFailed that carries its own text.
  if (std::holds_alternative<NoContext>(ran.error()))
    return std::unexpected("the context was not built");
  return std::unexpected(std::get<startup::ShellFailed>(ran.error()).text);
}

// ---- child processes -------------------------------------------------------------------------

Child spawn(const std::filesystem::path& program,
            const std::map<std::string, std::optional<std::string>>& env,
            const std::filesystem::path& output_dir, const std::vector<int>& closed) {
  // The current environment is copied by name; an entry without '=' is dropped.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      merged[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  // An override with no value removes the variable, e.g. {"DISPLAY", nullopt} gives the child no
  // display at all.
  for (const auto& [name, value] : env) {
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  // envp points into entries, so entries must stay alive until posix_spawn has run.
  std::vector<std::string> entries;
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  // Both files are in output_dir and are truncated at every spawn, so each run's output stands
  // alone.
  child.out = output_dir / "stdout.txt";
  child.err = output_dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Closes come after the opens, so closing 0, 1 or 2 undoes its redirection and the child starts
  // with that stream closed.
  for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  // posix_spawn does no PATH search, so program must be a path; it is also argv[0].
  const int rc = ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(rc);
    // A pid of -1 makes wait_exit return nothing at once.
    child.pid = -1;
  }
  return child;
}

// Returns the exit code, or 128 plus the signal number for a child killed by a signal (SIGTERM,
// 15, gives 143); on timeout the child is killed and reaped and nothing is returned.
std::optional<int> wait_exit(const Child& child, std::chrono::milliseconds timeout) {
  if (child.pid <= 0) return std::nullopt;
  int status = 0;
  bool exited = false;
  // Polls without blocking; only a return equal to the pid counts as the child having ended.
  wait_for([&] { return exited = ::waitpid(child.pid, &status, WNOHANG) == child.pid; }, timeout);
  if (!exited) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
    return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// ---- X ---------------------------------------------------------------------------------------

namespace {

// Lets each helper's connection close itself on every return path.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A request on a window that went away must not end the test process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

DisplayPtr open_display() {
  // Sets the process-wide handler before connecting, so errors on windows that vanish are ignored.
  XSetErrorHandler(&ignore_x_errors);
  return DisplayPtr(XOpenDisplay(nullptr));
}

// Reads a whole property (up to 1 << 24 units of 32 bits) as raw bytes; items is set only when
// data came back.
std::vector<unsigned char> property(Display* d, Window w, const char* name, Atom type,
                                    unsigned long* items = nullptr) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 24, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // 32-bit items come as longs in Xlib's client-side layout.
    const std::size_t item = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out.assign(data, data + count * item);
    if (items) *items = count;
  }
  if (data) XFree(data);
  return out;
}

// Depth-first from w, in XQueryTree's order; the first window with exactly one _NET_WM_PID equal
// to pid, a _NET_WM_NAME equal byte for byte to title, and a viewable map state wins.
std::optional<Window> search(Display* d, Window w, pid_t pid, std::string_view title) {
  unsigned long n = 0;
  const auto pid_bytes = property(d, w, "_NET_WM_PID", XA_CARDINAL, &n);
  if (n == 1) {
    long value = 0;
    // The one item is a long in client layout, so it is copied whole.
    std::memcpy(&value, pid_bytes.data(), sizeof value);
    const auto name = property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    XWindowAttributes attributes;
    // GTK's hidden group-leader window carries the same title: only a mapped one counts.
    if (value == pid &&
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == title &&
        XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable)
      return w;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // A window that vanished during the walk makes XQueryTree fail, which just ends this branch.
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) found = search(d, children[i], pid, title);
  if (children) XFree(children);
  return found;
}

}  // namespace

// The map state is checked once more after the search, because the window can change between the
// two requests.
std::optional<XWindowInfo> find_window(pid_t pid, std::string_view title) {
  const auto d = open_display();
  if (!d) return std::nullopt;
  const auto found = search(d.get(), DefaultRootWindow(d.get()), pid, title);
  if (!found) return std::nullopt;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d.get(), *found, &attributes) || attributes.map_state != IsViewable)
    return std::nullopt;
  XWindowInfo info;
  info.id = *found;
  const auto name =
      property(d.get(), *found, "_NET_WM_NAME", XInternAtom(d.get(), "UTF8_STRING", False));
  info.net_wm_name.assign(name.begin(), name.end());
  const auto variant =
      property(d.get(), *found, "_GTK_THEME_VARIANT", XInternAtom(d.get(), "UTF8_STRING", False));
  info.gtk_theme_variant.assign(variant.begin(), variant.end());
  unsigned long items = 0;
  const auto icon = property(d.get(), *found, "_NET_WM_ICON", XA_CARDINAL, &items);
  // By EWMH the icon is width, height, then one ARGB value per pixel; each long is cut to its low
  // 32 bits, so a sign-extended value compares equal to a 32-bit ARGB value.
  info.net_wm_icon.resize(items);
  for (unsigned long i = 0; i < items; ++i) {
    long value = 0;
    std::memcpy(&value, icon.data() + i * sizeof(long), sizeof value);
    info.net_wm_icon[i] = static_cast<unsigned long>(value) & 0xffffffffUL;
  }
  Window child = 0;
  // Gives the window's origin in root coordinates.
  XTranslateCoordinates(d.get(), *found, DefaultRootWindow(d.get()), 0, 0, &info.x, &info.y,
                        &child);
  info.width = attributes.width;
  info.height = attributes.height;
  info.screen_width = DisplayWidth(d.get(), DefaultScreen(d.get()));
  info.screen_height = DisplayHeight(d.get(), DefaultScreen(d.get()));
  return info;
}

// Sends the WM_DELETE_WINDOW message that a window manager sends on close; true means the request
// was sent, not that the program ended.
bool request_close(unsigned long window) {
  const auto d = open_display();
  if (!d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d.get(), window, False, NoEventMask, &event) != 0;
  // Flushed before the connection closes, so the request reaches the server.
  XSync(d.get(), False);
  return sent;
}

// Converts a point inside the window to root coordinates, moves the pointer there and presses and
// releases button 1 through XTest.
bool click_in_window(unsigned long window, int x, int y) {
  const auto d = open_display();
  if (!d) return false;
  int root_x = 0, root_y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), x, y, &root_x, &root_y,
                             &child))
    return false;
  XTestFakeMotionEvent(d.get(), DefaultScreen(d.get()), root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(d.get(), 1, False, CurrentTime);
  XSync(d.get(), False);
  return true;
}

bool type_keys(std::string_view text) {
  const auto d = open_display();
  if (!d) return false;
  for (const char c : text) {
    const char name[2] = {c, '\0'};
    // XStringToKeysym takes keysym names, which for letters and digits are the characters
    // themselves, so '/' and Escape are mapped by hand.
    const KeySym sym = c == '/' ? XK_slash : c == '\x1b' ? XK_Escape : XStringToKeysym(name);
    const KeyCode code = XKeysymToKeycode(d.get(), sym);
    // Stops at the first character with no key; the keys before it were already sent.
    if (code == 0) return false;
    XTestFakeKeyEvent(d.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(d.get(), code, False, CurrentTime);
  }
  XSync(d.get(), False);
  return true;
}

namespace {

// Pixels as packed RGB, row after row from the top, three bytes each; equality compares the size
// and every byte.
struct Capture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  bool operator==(const Capture&) const = default;
};

std::optional<Capture> capture(unsigned long window) {
  const auto d = open_display();
  if (!d) return std::nullopt;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d.get(), window, &attributes)) return std::nullopt;
  // Read from the screen, so that a pop-up of the window (a list opened over it) is in it too.
  int left = 0, top = 0;
  Window child = 0;
  const Window root = DefaultRootWindow(d.get());
  // The window's screen position chooses the root area that is read.
  if (!XTranslateCoordinates(d.get(), window, root, 0, 0, &left, &top, &child)) return std::nullopt;
  XImage* image = XGetImage(d.get(), root, left, top, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  // Counts the mask's trailing zero bits, e.g. 0xff0000 gives 16; a zero mask gives 0.
  const auto shift = [](unsigned long mask) {
    int s = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  const int rs = shift(image->red_mask), gs = shift(image->green_mask),
            bs = shift(image->blue_mask);
  Capture out{attributes.width, attributes.height, {}};
  // For example a 1100 by 760 window takes 2,508,000 bytes.
  out.rgb.resize(static_cast<std::size_t>(attributes.width * attributes.height) * 3);
  std::size_t i = 0;
  for (int y = 0; y < attributes.height; ++y)
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      out.rgb[i++] = static_cast<std::uint8_t>((p & image->red_mask) >> rs);
      out.rgb[i++] = static_cast<std::uint8_t>((p & image->green_mask) >> gs);
      out.rgb[i++] = static_cast<std::uint8_t>((p & image->blue_mask) >> bs);
    }
  XDestroyImage(image);
  return out;
}

}  // namespace

bool save_window_png(unsigned long window, const std::filesystem::path& file) {
  // The web view hands its frames to the window a little after the page painted them: take
  // pictures until two in a row agree.
  std::optional<Capture> last, now;
  // Each round sleeps 300 ms, and the first round can never match, so settling takes at least two
  // captures; after 15 s without two equal pictures nothing is written.
  const bool settled = wait_for(
      [&] {
        std::this_thread::sleep_for(300ms);
        last = std::move(now);
        now = capture(window);
        return now && last && *now == *last;
      },
      15s);
  if (!settled) return false;

  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(now->width);
  png.height = static_cast<png_uint_32>(now->height);
  png.format = PNG_FORMAT_RGB;
  std::filesystem::create_directories(file.parent_path());
  // A row stride of 0 lets libpng take width times three bytes from PNG_FORMAT_RGB;
  // create_directories above throws if the folder cannot be made.
  return png_image_write_to_file(&png, file.c_str(), 0, now->rgb.data(), 0, nullptr) != 0;
}

// Takes one fresh capture; for x=2, y=1 in a 1100-pixel-wide window the pixel starts at byte (1100
// + 2) * 3 = 3306. A point outside the window gives nothing.
std::optional<std::array<std::uint8_t, 3>> window_pixel(unsigned long window, int x, int y) {
  const auto now = capture(window);
  if (!now || x < 0 || y < 0 || x >= now->width || y >= now->height) return std::nullopt;
  const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(now->width) +
                   static_cast<std::size_t>(x)) *
                  3;
  return std::array<std::uint8_t, 3>{now->rgb[at], now->rgb[at + 1], now->rgb[at + 2]};
}

// The folder is fixed when the tests are built.
std::filesystem::path screenshot_dir() { return VARNEK_SCREENSHOT_DIR; }

}  // namespace corvast_edr_gui::testing
