/*
 * Starts the corvane-master binary as a child process with posix_spawn, always passing --db first,
 * and connects its standard streams to files so tests read its output afterwards. run_master
 * writes the input to a file, spawns the child, waits for it and reads back both output files.
 * start_master only spawns and leaves the wait to the caller through wait_child. ServeProcess
 * spawns the serve command on port 0 and polls its output file until the first line announces the
 * chosen port, then keeps the pid until stop_with or the destructor reaps it.
 */
#include "master_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "sandbox.h"

// environ is passed unchanged, so each child inherits the test's environment.
extern char** environ;

namespace corvane::testing {
namespace {

// argv is the binary, then --db and the database path, then args. The strings in all must outlive
// argv because argv points into their buffers. The child opens each stream at spawn, truncating
// stdout and stderr, so reusing a path loses the previous run's output.
pid_t spawn(const std::filesystem::path& db, const std::vector<std::string>& args,
            const std::filesystem::path& in, const std::filesystem::path& out,
            const std::filesystem::path& err) {
  std::vector<std::string> all = {CORVANE_MASTER_BINARY, "--db", db.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; the file actions are destroyed
  // on either outcome before the check.
  int rc = posix_spawn(&pid, CORVANE_MASTER_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start corvane-master");
  return pid;
}

}  // namespace

// Blocks until pid ends and returns its exit code. A failed waitpid and a child ended by a signal
// both return -1, so the two look alike.
int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CommandResult run_master(const std::filesystem::path& db, const std::vector<std::string>& args,
                         const std::string& input) {
  std::filesystem::path dir = db.parent_path();
  // The test process id plus this counter makes each call's file names unique within one folder,
  // e.g. cmd-4242-1.in and then cmd-4242-2.in. The files stay beside the database.
  static int counter = 0;
  std::string stem = "cmd-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // The temporary stream is flushed and closed at the end of this statement, before the child
  // opens the file.
  std::ofstream(dir / (stem + ".in")) << input;
  pid_t pid = spawn(db, args, dir / (stem + ".in"), dir / (stem + ".out"), dir / (stem + ".err"));
  CommandResult r;
  // Waiting comes first because the output files are complete only once the child has exited.
  r.status = wait_child(pid);
  r.out = slurp(dir / (stem + ".out"));
  r.err = slurp(dir / (stem + ".err"));
  return r;
}

pid_t start_master(const std::filesystem::path& db, const std::vector<std::string>& args,
                   const std::filesystem::path& input_file, const std::filesystem::path& out_file) {
  // stderr goes beside out_file with .err appended, e.g. publish.out gives publish.out.err.
  std::filesystem::path err = out_file;
  err += ".err";
  return spawn(db, args, input_file, out_file, err);
}

ServeProcess::ServeProcess(const std::filesystem::path& db, const std::filesystem::path& out_dir) {
  auto out = out_dir / "serve.out";
  // Port 0 lets the server pick a free port, and stdin from /dev/null gives it end of input at
  // once.
  pid_ = spawn(db, {"serve", "--listen", "127.0.0.1:0"}, "/dev/null", out, out_dir / "serve.err");
  const std::string prefix = "Corvane master is serving on http://127.0.0.1:";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    std::string text = slurp(out);
    size_t nl = text.find('\n');
    if (nl != std::string::npos && text.rfind(prefix, 0) == 0) {
      port_ = std::stoi(text.substr(prefix.size(), nl - prefix.size()));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the child is killed and reaped before throwing, because a constructor that throws
  // gets no destructor call.
  stop_with(SIGKILL);
  throw std::runtime_error("corvane-master serve did not start: " + slurp(out_dir / "serve.err"));
}

ServeProcess::~ServeProcess() {
  // stop_with sets pid_ to -1, so a server already stopped is not signalled again.
  if (pid_ > 0) stop_with(SIGKILL);
}

int ServeProcess::stop_with(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = wait_child(pid_);
  // Resetting pid_ only after the wait keeps a second call, or the destructor, from signalling a
  // reaped pid.
  pid_ = -1;
  return status;
}

}  // namespace corvane::testing
