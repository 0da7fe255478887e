// Finding and loading the window module (Linux).
#include <dlfcn.h>

#include "app/window.h"

namespace corvane {

std::unique_ptr<Window> load_window_module(const std::filesystem::path& module) {
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw WindowError("Cannot load the window component " + module.string() + ": " +
                      (why != nullptr ? why : "unknown reason") +
                      ". Run with --browser to use a web browser.");
  }
  // The module stays loaded for the rest of the process: the window's code
  // lives in it.
  using MakeWindow = Window* (*)();
  auto make = reinterpret_cast<MakeWindow>(::dlsym(handle, WINDOW_MODULE_ENTRY));
  if (make == nullptr) {
    throw WindowError("The window component " + module.string() + " is not a Corvane window");
  }
  return std::unique_ptr<Window>(make());
}

std::unique_ptr<Window> make_window() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / WINDOW_MODULE_NAME;
  if (!ec && fs::exists(beside, ec)) return load_window_module(beside);
  // A developer build or a test: the module where this build put it.
  fs::path built = CORVANE_WINDOW_MODULE;
  if (fs::exists(built, ec)) return load_window_module(built);
  return load_window_module(beside);
}

}  // namespace corvane
