// The macOS swap script, run for real by /bin/sh on this system, in folders
// whose names try to break out of the script's quoting.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/errors.h"
#include "sandbox.h"
#include "updater/install_scripts.h"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::slurp;

// Binary mode keeps the text exactly as given, with no line-ending translation.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The id of a process that has already ended.
long ended_pid() {
  pid_t pid = ::fork();
  // The child ends at once.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child is reaped before its pid is returned, so the script's wait for it ends immediately.
  return pid;
}

// Runs /bin/sh on the script in `cwd`, with `bin` first on PATH; returns its status.
int run_sh(const fs::path& script, const fs::path& cwd, const fs::path& bin) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // cwd is an empty folder; any file appearing in it shows that a command hidden in a folder name
  // ran (see 801).
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string path_var = "PATH=" + bin.string() + ":/usr/bin:/bin";
  std::string sh = "/bin/sh", arg = script.string();
  char* argv[] = {sh.data(), arg.data(), nullptr};
  char* envp[] = {path_var.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SwapScript, SwapsTheBundleAndOpensItWhateverTheFolderIsCalled) {
  // Names built to break out of single quotes, double quotes or command substitution, or to be
  // read as an option.
  const char* names[] = {
      "Applications",       "My Apps",           "$(touch pwned)",
      "`touch pwned`",      "it's; touch pwned", "\"; touch pwned; \"",
      "a'$(touch pwned)'b", "100% ${HOME} *",    "-rf",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    testing::Sandbox box;
    const fs::path cwd = box / "cwd", bin = box / "bin";
    const fs::path folder = box / name;
    const fs::path app = folder / "Corvane.app";
    const fs::path stage = folder / "corvane-update-x";
    const fs::path fresh = stage / "Corvane.app";
    fs::create_directories(cwd);
    fs::create_directories(bin);
    fs::create_directories(app);
    fs::create_directories(fresh);
    write(app / "which", "old");
    write(fresh / "which", "new");
    // Stands in for macOS's open: notes what it was asked to open.
    write(bin / "open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + (box / "opened").string() + "'\n");
    fs::permissions(bin / "open", fs::perms::owner_all);

    const std::string script = swap_script(ended_pid(), app, fresh, stage);
    // The script must be exactly four newline-terminated lines.
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 4);
    write(stage / "swap.sh", script);
    EXPECT_EQ(run_sh(stage / "swap.sh", cwd, bin), 0);

    // The new bundle took the old one's place, neither the .old copy nor the staging folder is
    // left, and open was given the app's path.
    EXPECT_EQ(slurp(app / "which"), "new");
    EXPECT_FALSE(fs::exists(folder / "Corvane.app.old"));
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_EQ(slurp(box / "opened"), app.string());
    EXPECT_TRUE(fs::is_empty(cwd)) << "a command in the folder name ran";
    EXPECT_FALSE(fs::exists(folder / "pwned"));
  }
}

TEST(SwapScript, WaitsForTheApplicationToEndBeforeSwapping) {
  testing::Sandbox box;
  const fs::path app = box / "Corvane.app", stage = box / "stage", fresh = stage / "Corvane.app";
  const fs::path bin = box / "bin", cwd = box / "cwd";
  for (const auto& d : {app, fresh, bin, cwd}) fs::create_directories(d);
  write(app / "which", "old");
  write(fresh / "which", "new");
  write(bin / "open", "#!/bin/sh\n");
  // Counts the script's rounds of waiting, then really waits.
  write(bin / "sleep",
        "#!/bin/sh\necho x >> '" + (box / "rounds").string() + "'\nexec /bin/sleep \"$1\"\n");
  fs::permissions(bin / "open", fs::perms::owner_all);
  fs::permissions(bin / "sleep", fs::perms::owner_all);

  // A child process stands for the running application.
  pid_t application = 0;
  std::string sleep_path = "/bin/sleep", forever = "600";
  char* app_argv[] = {sleep_path.data(), forever.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&application, "/bin/sleep", nullptr, nullptr, app_argv, environ), 0);

  write(stage / "swap.sh", swap_script(application, app, fresh, stage));
  std::thread script([&] { EXPECT_EQ(run_sh(stage / "swap.sh", cwd, bin), 0); });

  // At least two rounds prove that the script is looping while the application still lives.
  EXPECT_TRUE(testing::wait_for([&] {
    std::string rounds = slurp(box / "rounds");
    return std::count(rounds.begin(), rounds.end(), '\n') >= 2;
  }));
  EXPECT_EQ(slurp(app / "which"), "old") << "swapped while the application still ran";

  ::kill(application, SIGKILL);
  int status = 0;
  ::waitpid(application, &status, 0);
  script.join();
  EXPECT_EQ(slurp(app / "which"), "new");
}

TEST(SwapScript, RefusesPathsWithLineBreaks) {
  // A line break in any path must throw rather than split the script's lines.
  EXPECT_THROW((void)swap_script(1, "/Apps/a\nb/Corvane.app", "/Apps/s/Corvane.app", "/Apps/s"),
               UpdateError);
}

}  // namespace
}  // namespace corvane
