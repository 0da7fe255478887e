// Test helpers: a temporary folder removed on destruction, and waiting for a
// condition with a deadline instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace corvane::testing {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Polls `pred` until it holds or `timeout` (real time) passes; returns its last value.
// The default is generous: a passing test never waits it out, while a
// sanitizer build on a busy machine can take many seconds to get anywhere.
bool wait_for(const std::function<bool()>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A file's whole content, or "" when it is missing or cannot be read (say,
// not written yet by the program under test).
std::string slurp(const std::filesystem::path& p);

// The repository's root folder (for data files such as web/).
std::filesystem::path source_dir();

}  // namespace corvane::testing
