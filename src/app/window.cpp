// The parts of the window that every platform shares.
#include "app/window.h"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define CORVANE_HAVE_BACKTRACE 1
#endif

#include <cstdlib>

namespace corvane {

WindowError::WindowError(const std::string& message)
    : std::runtime_error(message), stack_(stack_description()) {}

std::string stack_description() {
#ifdef CORVANE_HAVE_BACKTRACE
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  if (names == nullptr) return "(no stack description available)\n";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  #" + std::to_string(i) + " " + names[i] + "\n";
  }
  std::free(names);
  return out;
#else
  return "(no stack description available on this system)\n";
#endif
}

void set_dock_icon(const std::filesystem::path& /*icon_png*/) {
  // Only macOS has a dock icon. Its version (an NSImage from the file given
  // to NSApplication as the application icon, every failure ignored) needs
  // an Objective-C++ file that this build does not have yet.
}

}  // namespace corvane
