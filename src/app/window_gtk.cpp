// The Linux window: GTK 3 with a WebKitGTK web view.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>

#include "app/window.h"

namespace corvane {
namespace {

// Tells run whether a signal, rather than the user closing the window, ended gtk_main.
struct LoopState {
  bool interrupted = false;
};

gboolean on_signal(gpointer data) {
  static_cast<LoopState*>(data)->interrupted = true;
  gtk_main_quit();
  // The source stays installed until run removes it by id after the loop ends.
  return G_SOURCE_CONTINUE;
}

void on_destroy(GtkWidget* /*widget*/, gpointer /*data*/) { gtk_main_quit(); }

class GtkWebWindow : public Window {
 public:
  bool run(const WindowLook& look) override {
    // Without a display this fails, and the error shows both display variables to help find the
    // cause.
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      const char* display = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      throw WindowError(
          std::string("Cannot open the Corvane window: no graphical display could be opened "
                      "(DISPLAY=") +
          (display != nullptr ? display : "") + ", WAYLAND_DISPLAY=" +
          (wayland != nullptr ? wayland : "") + "). Run with --browser to use a web browser.");
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), look.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), look.width, look.height);
    GdkGeometry hints{};
    hints.min_width = look.min_width;
    hints.min_height = look.min_height;
    // Only the minimum-size hint is applied, so the page never shrinks below its working layout.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    GtkWidget* view = webkit_web_view_new();
    if (view == nullptr) throw WindowError("Cannot create the web view of the Corvane window");
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), look.url.c_str());

    LoopState state;
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    // The signals reach the GLib main loop because window_phase unblocked them on this thread;
    // state lives on this stack.
    guint on_int = g_unix_signal_add(SIGINT, on_signal, &state);
    guint on_term = g_unix_signal_add(SIGTERM, on_signal, &state);

    if (look.maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_main();

    // Removing both sources here means no handler can touch state after run returns.
    g_source_remove(on_int);
    g_source_remove(on_term);
    // After a signal the window still exists. on_destroy is disconnected first so destroying the
    // window cannot call gtk_main_quit with no loop running. A user close has already destroyed
    // the window.
    if (state.interrupted) {
      g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_destroy), nullptr);
      gtk_widget_destroy(window);
    }
    return state.interrupted;
  }
};

}  // namespace
}  // namespace corvane

// The module's one entry point; the caller owns the window.
extern "C" corvane::Window* corvane_make_window() { return new corvane::GtkWebWindow(); }
