// The shell's side of the start-up benchmark: the shell as the program runs it (window, web view,
// tray icon), showing a small page from its embedded-file table. The page's first script calls
// "bench_ready"; this prints "ready <CLOCK_MONOTONIC ns> policy=<name>" when the call arrives.
//   shell_page [--accel=default|never]
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>

#include "shell_page_index.html.br.hpp"
#include "shell_page_main.js.br.hpp"
#include "varnek_shell/shell.hpp"

namespace {

// The same clock as the floor program uses, so the ready times of both can be compared.
long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  bool never = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--accel=never") == 0) {
      never = true;
    } else if (std::strcmp(argv[i], "--accel=default") != 0) {
      std::fprintf(stderr, "usage: %s [--accel=default|never]\n", argv[0]);
      return 2;
    }
  }

  varnek_shell::ShellSettings settings;
  settings.program_name = "varnek-shell-bench";
  settings.product_name = "VARNEK EDR";
  settings.window.title = "VARNEK EDR";
  settings.window.start_page = "index.html";
  settings.window.inner_size = {1100, 760};
  settings.window.min_inner_size = varnek_shell::LogicalSize{860, 560};
  settings.window.centered = true;
  settings.webview.hardware_acceleration =
      never ? varnek_shell::HardwareAcceleration::Never
            : varnek_shell::HardwareAcceleration::PlatformDefault;
  varnek_shell::TraySettings tray;
  tray.id = "main-tray";
  tray.tooltip = "VARNEK EDR";
  // A 32 by 32 icon of four bytes per pixel. resize fills it with zeros, and the loop sets the
  // second and fourth byte of each pixel, so every pixel reads 0, 0x80, 0, 0xff.
  tray.icon_rgba.resize(32 * 32 * 4);
  for (std::size_t i = 0; i < tray.icon_rgba.size(); i += 4) {
    tray.icon_rgba[i + 1] = 0x80;
    tray.icon_rgba[i + 3] = 0xff;
  }
  settings.tray = std::move(tray);

  varnek_shell::AssetTable assets;
  // The two page files come from byte arrays compiled into the program, keyed by these paths.
  assets.files = {{"/index.html", std::span<const std::uint8_t>(shell_page_index_html)},
                  {"/shell_page_main.js", std::span<const std::uint8_t>(shell_page_main_js)}};

  auto shell = varnek_shell::Shell::create(std::move(settings), std::move(assets), {});
  // A failed creation prints the shell's message and exits with 1 before any window runs.
  if (!shell) {
    std::fprintf(stderr, "shell_page: %s\n", shell.error().c_str());
    return 1;
  }
  // The printed policy is the one asked for, not one read back from the web view.
  const char* policy = never ? "never" : "platform-default";
  // The handler returns false for any call but bench_ready. For that one it prints the ready line,
  // flushes it for a reading script and resolves the call with JSON null, so the page's call gets
  // its answer.
  auto ran = shell->run([policy](varnek_shell::Invocation& call) {
    if (call.name != "bench_ready") return false;
    std::printf("ready %lld policy=%s\n", monotonic_ns(), policy);
    std::fflush(stdout);
    call.reply.resolve("null");
    return true;
  });
  // An error from run is printed and gives exit code 1.
  if (!ran) {
    std::fprintf(stderr, "shell_page: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
