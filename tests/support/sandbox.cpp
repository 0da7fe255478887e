/*
 * Sandbox makes a uniquely named folder under the system temp directory with mkdtemp and deletes
 * it with all its contents on destruction. wait_for polls a predicate every 2 ms against a steady
 * clock. slurp reads a file whole, and source_dir picks the repository root.
 */
#include "sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

Sandbox::Sandbox() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place, so tmpl then holds the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

Sandbox::~Sandbox() {
  // Every filesystem call reports into ec, so the destructor never throws even when removal fails.
  std::error_code ec;
  // Tests may have made parts read-only; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a zero timeout still tests once.
  return pred();
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path source_dir() {
  // The environment variable, when set, wins over the compiled-in default.
  if (const char* d = std::getenv("CORVANE_SOURCE_DIR")) return d;
  return CORVANE_SOURCE_DIR_DEFAULT;
}

}  // namespace corvane::testing
