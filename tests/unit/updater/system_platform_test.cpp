#include "updater/system_platform.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace corvane
