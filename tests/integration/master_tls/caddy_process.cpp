/*
 * Finds the caddy executable and runs it as a child process whose HOME and XDG data and config
 * folders point inside a given folder, so its certificates and settings stay there. The
 * constructor spawns caddy run with the caddyfile adapter and sends stdout and stderr to caddy.out
 * and caddy.log in that folder; root_certificate and log read back what Caddy left there. running
 * reaps an exited child without blocking. stop asks with SIGTERM for up to 10 s before SIGKILL.
 * Both set pid_ to -1 once the child is reaped, which the destructor checks.
 */
#include "caddy_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

extern char** environ;

namespace corvane::testing {

// Searches each PATH entry in order for an executable named caddy and skips empty entries; with
// PATH unset it uses a fixed list of system folders. Returns the first match.
std::optional<std::filesystem::path> find_caddy() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / "caddy";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

CaddyProcess::CaddyProcess(const std::filesystem::path& caddy,
                           const std::filesystem::path& caddyfile,
                           const std::filesystem::path& home)
    : home_(home) {
  // The folders are made before the spawn so Caddy finds its data and config homes already
  // present.
  std::filesystem::create_directories(home_ / "data");
  std::filesystem::create_directories(home_ / "config");
  // Our environment with HOME and the XDG folders replaced.
  std::vector<std::string> env;
  // Copies the environment without the three variables replaced below, so each appears only once
  // in the child's.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0 ||
        entry.rfind("XDG_CONFIG_HOME=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("HOME=" + home_.string());
  env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
  // envp and argv point into env and args, which stay alive until posix_spawn has returned.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {caddy.string(),     "run",       "--config",
                                   caddyfile.string(), "--adapter", "caddyfile"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (home_ / "caddy.out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (home_ / "caddy.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn writes pid_. On failure the constructor throws, and no destructor runs.
  int rc = posix_spawn(&pid_, caddy.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + caddy.string());
}

CaddyProcess::~CaddyProcess() {
  if (pid_ > 0) stop();
}

std::filesystem::path CaddyProcess::root_certificate() const {
  // The place under the data folder where Caddy's local authority keeps its root; the file exists
  // only after Caddy has created it.
  return home_ / "data" / "caddy" / "pki" / "authorities" / "local" / "root.crt";
}

std::string CaddyProcess::log() const { return slurp(home_ / "caddy.log"); }

bool CaddyProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so any result but its pid counts as
  // running. An exited child is reaped here, and a later stop returns -1.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

int CaddyProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Polls every 10 ms for up to 10 s. The exit code is returned only for a normal exit; a death by
  // signal gives -1.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  // After the timeout the child is killed and reaped so no zombie is left, and the result is -1.
  pid_ = -1;
  return -1;
}

}  // namespace corvane::testing
