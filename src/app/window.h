// The desktop window that shows the control page: one web view with a
// title, a start size, a minimum size and a maximized state, whose event
// loop runs on the main thread until the user closes it.
//
// Each platform has its own implementation behind this interface: GTK 3 with
// WebKitGTK on Linux (window_gtk.cpp), built as a module that make_window()
// loads only when a window is wanted, so browser mode never loads GTK or
// WebKit and a missing window library is a failure of the window phase, not
// of start-up. macOS (WKWebView) and Windows (WebView2) implementations
// compile only there and are not part of this build yet; make_window()
// throws WindowError on those systems.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane {

// What the window shows and how it opens: its title, the page it loads, and
// its size (a floor below which the page's layout stops working).
struct WindowLook {
  std::string title = "Corvane";
  std::string url;
  int width = 1280;
  int height = 860;
  int min_width = 960;
  int min_height = 640;
  bool maximized = true;
};

// A failure of the window phase; carries the call stack of the point where
// it was raised, for error.log.
class WindowError : public std::runtime_error {
 public:
  explicit WindowError(const std::string& message);
  [[nodiscard]] const std::string& stack() const noexcept { return stack_; }

 private:
  std::string stack_;
};

class Window {
 public:
  virtual ~Window() = default;
  // Shows the window as `look` says and runs the event loop on the calling (main) thread
  // until the user closes the window or SIGINT or SIGTERM arrives. Returns
  // true when a signal ended it. Throws WindowError when the window system
  // cannot start.
  virtual bool run(const WindowLook& look) = 0;
};

// The window of this platform. Throws WindowError when its component is
// missing or cannot be loaded.
std::unique_ptr<Window> make_window();

// Loads a window module file. Throws WindowError naming the file and the
// reason when it cannot.
std::unique_ptr<Window> load_window_module(const std::filesystem::path& module);

// The module's name and the function every window module exports.
inline constexpr const char* WINDOW_MODULE_NAME = "libcorvane_window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "corvane_make_window";

// Sets the dock icon from a PNG file on macOS; does nothing elsewhere, and
// ignores every failure.
void set_dock_icon(const std::filesystem::path& icon_png);

// A description of the calling thread's stack, one frame a line.
std::string stack_description();

}  // namespace corvane
