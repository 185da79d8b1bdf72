// The floor for the shell's start-up benchmark: the barest WebKitGTK window, loading about:blank.
// Prints "ready <CLOCK_MONOTONIC ns> policy=<name>" once the load has finished, then keeps
// running until it is told to stop (SIGTERM or SIGINT) or its window is closed.
//   shell_floor [--accel=default|never]
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

// Reads CLOCK_MONOTONIC, which a script can also read to measure start-up: 2 s and 5 ns give
// 2000000005.
long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Any policy other than never and always, on-demand included, is reported as on-demand.
const char* policy_name(WebKitHardwareAccelerationPolicy p) {
  switch (p) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER: return "never";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS: return "always";
    default: return "on-demand";
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool never = false;
  // Only the two --accel forms are accepted, each any number of times. Any other argument exits
  // with 2 before GTK starts, and one --accel=never anywhere selects the never policy.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--accel=never") == 0) {
      never = true;
    } else if (std::strcmp(argv[i], "--accel=default") != 0) {
      std::fprintf(stderr, "usage: %s [--accel=default|never]\n", argv[0]);
      return 2;
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "shell_floor: cannot open the display\n");
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  // Without --accel=never the policy stays as WebKit sets it, and the ready line reports that
  // setting as read back from the view.
  if (never)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The leading + turns the capture-less lambda into a plain function pointer that G_CALLBACK can
  // cast. Only the finished stage of a load prints, and the flush sends the line at once when
  // standard output is a pipe.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::printf("ready %lld policy=%s\n", monotonic_ns(),
                                 policy_name(webkit_settings_get_hardware_acceleration_policy(
                                     webkit_web_view_get_settings(v))));
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // g_unix_signal_add runs the handler from the main loop rather than in signal context, and
  // G_SOURCE_REMOVE drops each handler after its first call.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_main();
  return 0;
}
