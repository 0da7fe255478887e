#include "app/browser.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <optional>

#include "updater/system_platform.h"

namespace corvane {
namespace {

// The full path of `program` in PATH, or "" when it is not there.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = dir + "/" + program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

bool open_in_browser(const std::string& url) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  std::string program = find_on_path(opener);
  if (program.empty()) return false;
  // Started like every other program of ours: detached, so it is never left
  // as our zombie, and with signals as a freshly started program has them
  // (the browser it starts must stay closable).
  try {
    SystemPlatform().start_detached({program, url}, std::nullopt);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane
