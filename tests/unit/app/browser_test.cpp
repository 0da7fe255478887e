#include "app/browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "common/atomic_file.h"
#include "sandbox.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// PATH set to `dir` in front of the old one until the end of the scope.
class PathInFront {
 public:
  explicit PathInFront(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", (dir.string() + (had_ ? ":" + old_ : "")).c_str(), 1);
  }
  ~PathInFront() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathInFront(const PathInFront&) = delete;
  PathInFront& operator=(const PathInFront&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

TEST(OpenInBrowser, TheOpenerStartsWithNoSignalBlocked) {
  testing::Sandbox box;
  fs::create_directories(box / "bin");
  // Stands in for xdg-open: writes the signal masks it was given to the file
  // it is asked to open (grep reports its own, which exec keeps from the
  // shell). In bash: dash opens its signal mask itself.
  const fs::path opener = box / "bin" / "xdg-open";
  write_file_atomic(opener,
                    "#!/bin/bash\n"
                    "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$1\"\n");
  ::chmod(opener.c_str(), 0755);
  PathInFront path(box / "bin");
  const fs::path report = box / "report";

  // As in browser mode: start-up has blocked SIGINT and SIGTERM for sigwait.
  sigset_t both, old;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &both, &old);
  bool opened = open_in_browser(report.string());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(opened);
  // grep writes its two lines at once, when it ends.
  ASSERT_TRUE(testing::wait_for(
      [&] { return testing::slurp(report).find("SigIgn:") != std::string::npos; }));
  std::istringstream lines(testing::slurp(report));
  std::string name, hex;
  lines >> name >> hex;
  EXPECT_EQ(name, "SigBlk:");
  EXPECT_EQ(std::stoull(hex, nullptr, 16), 0u);
}

}  // namespace
}  // namespace corvane
