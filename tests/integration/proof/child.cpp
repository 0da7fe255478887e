/*
 * Starts a helper program with posix_spawn, with its standard output sent to a truncated file, and
 * learns its port by rereading that file until a "port N" line appears. It ends the program with a
 * signal followed by a bounded wait. pid_ is the one piece of state the methods share: positive
 * while the child may still run, and -1 once it has been reaped. Because of that, stop_with and
 * the destructor reap it at most once.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::filesystem::path& out_file)
    : out_(out_file) {
  // argv[0] is the program path, followed by args; the char pointers point into `all`, which must
  // stay alive until posix_spawn returns.
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected, and standard error stays the parent's. O_TRUNC empties an
  // out file left by an earlier run, so wait_for_port cannot read a stale port.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A throw from the constructor leaves no object, so the destructor never runs for a start that
  // failed.
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
}

Child::~Child() {
  if (pid_ > 0) stop_with(SIGKILL);
}

int Child::wait_for_port() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(out_);
    std::string word;
    int port = 0;
    // The file is reopened on each pass so a line written later is seen; a first word other than
    // "port", or a port of 0, keeps it waiting.
    if (in >> word >> port && word == "port" && port > 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("no port from " + out_.string());
}

void Child::send(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

int Child::stop_with(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    // Polling with WNOHANG every 5 ms bounds the wait, so a child that ignores the signal is
    // killed after 30 s instead of blocking the test.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by a signal, SIGKILL from here included, yields -1, as does the timeout path
      // below.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

}  // namespace corvane::testing
