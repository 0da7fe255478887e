#include "updater/system_platform.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "sandbox.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::slurp;

TEST(SystemPlatform, KnowsThisProcess) {
  SystemPlatform p(false);
  EXPECT_FALSE(p.is_packaged());
  EXPECT_TRUE(SystemPlatform(true).is_packaged());
  EXPECT_EQ(p.executable_path(), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(p.process_id(), static_cast<long>(::getpid()));
  EXPECT_FALSE(p.platform_key());  // Linux has no automatic install
  EXPECT_EQ(p.env("PATH"), p.environment().at("PATH"));
  EXPECT_FALSE(p.env("CORVANE_SURELY_NOT_SET_42"));
  EXPECT_FALSE(p.home_dir().empty());
  EXPECT_TRUE(p.can_write(p.temp_dir()));
}

TEST(SystemPlatform, RunWaitsAndAnswersTheExitStatus) {
  SystemPlatform p;
  EXPECT_EQ(p.run({"sh", "-c", "exit 0"}), 0);
  EXPECT_EQ(p.run({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(p.run({"sh", "-c", "kill -9 $$"}), 128 + 9);
  EXPECT_THROW(p.run({"corvane-no-such-program"}), std::system_error);
}

TEST(SystemPlatform, StartsADetachedChildWithTheGivenEnvironment) {
  testing::Sandbox box;
  SystemPlatform p;
  const std::string out = (box / "out").string();
  // The child reports its session, its output and its environment, then
  // renames its report into place so the test never reads half of it.
  p.start_detached({"/bin/sh", "-c",
                    "{ cat /proc/$$/stat; readlink /proc/$$/fd/2; printf '%s|%s' \"$ONLY\" "
                    "\"$HOME\"; } > " +
                        out + ".tmp; mv " + out + ".tmp " + out},
                   Environment{{"ONLY", "this"}});
  ASSERT_TRUE(testing::wait_for([&] { return fs::exists(out); }));
  std::istringstream report(slurp(out));
  std::string stat_line, fd2, env_line;
  std::getline(report, stat_line);
  std::getline(report, fd2);
  std::getline(report, env_line);
  // /proc/PID/stat: pid (comm) state ppid pgrp session ...
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_NE(session, std::to_string(::getsid(0))) << "still in our session";
  EXPECT_EQ(fd2, "/dev/null");
  EXPECT_EQ(env_line, "this|");

  EXPECT_THROW(p.start_detached({"/corvane/no/such/program"}, std::nullopt), std::system_error);
}

// What start-up does before it starts anything: SIGINT and SIGTERM blocked
// in this thread (and, to see the dispositions reset too, ignored) until the
// end of the scope.
class SignalsAsAtStartUp {
 public:
  SignalsAsAtStartUp() {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &both, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGTERM, &ignore, &old_term_);
  }
  ~SignalsAsAtStartUp() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SignalsAsAtStartUp(const SignalsAsAtStartUp&) = delete;
  SignalsAsAtStartUp& operator=(const SignalsAsAtStartUp&) = delete;

 private:
  sigset_t old_mask_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// The child's blocked and ignored signal masks, as /proc shows them.
struct ChildSignals {
  unsigned long long blocked = ~0ULL;
  unsigned long long ignored = ~0ULL;
};

ChildSignals parse_signal_report(const std::string& report) {
  ChildSignals out;
  std::istringstream in(report);
  std::string name, hex;
  while (in >> name >> hex) {
    if (name == "SigBlk:") out.blocked = std::stoull(hex, nullptr, 16);
    if (name == "SigIgn:") out.ignored = std::stoull(hex, nullptr, 16);
  }
  return out;
}

constexpr unsigned long long INT_OR_TERM = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));

TEST(SystemPlatform, ProgramsItStartsDoNotInheritBlockedOrIgnoredSignals) {
  testing::Sandbox box;
  SystemPlatform p;
  // grep reports its own masks, which exec keeps from the shell. The shell
  // is bash: dash, the usual /bin/sh here, opens its signal mask itself.
  const std::string report = "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > ";
  const std::string ran = (box / "ran").string(), detached = (box / "detached").string();
  {
    SignalsAsAtStartUp startup;
    ASSERT_EQ(p.run({"bash", "-c", report + ran}), 0);
    p.start_detached({"/bin/bash", "-c", report + detached}, std::nullopt);
  }
  // grep writes its two lines at once, when it ends.
  ASSERT_TRUE(
      testing::wait_for([&] { return slurp(detached).find("SigIgn:") != std::string::npos; }));
  for (const auto& file : {ran, detached}) {
    SCOPED_TRACE(file);
    ChildSignals child = parse_signal_report(slurp(file));
    EXPECT_EQ(child.blocked, 0u);
    EXPECT_EQ(child.ignored & INT_OR_TERM, 0u);
  }
}

}  // namespace
}  // namespace corvane
