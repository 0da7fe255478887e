#include "master_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end, or -1
  int stdout_fd = -1;  // read end
};

// Starts `binary args...` with its standard output on a pipe (and its
// standard input on another when `with_stdin`); standard error is shared.
// The child gets SIGTERM when this process dies, so a crashed or killed
// benchmark leaves no server behind.
Spawned spawn(const std::filesystem::path& binary, const std::vector<std::string>& args,
              bool with_stdin) {
  int out[2];
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (with_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> all = {binary.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  Spawned s;
  s.pid = ::fork();
  if (s.pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    if (with_stdin) ::dup2(in[0], STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (with_stdin) ::close(in[0]);
  if (s.pid < 0) {
    ::close(out[0]);
    if (with_stdin) ::close(in[1]);
    throw std::runtime_error("cannot start " + binary.string());
  }
  s.stdout_fd = out[0];
  s.stdin_fd = in[1];
  return s;
}

// One line from `fd`, waiting at most until `deadline`; empty at end of
// file or time-out.
std::string read_line(int fd, Clock::time_point deadline, std::string& pending) {
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    pending.append(buf, static_cast<size_t>(n));
  }
}

int wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

MasterServer::MasterServer(const std::filesystem::path& binary, const std::filesystem::path& db,
                           int threads) {
  Spawned s = spawn(binary,
                    {"--db", db.string(), "serve", "--listen", "127.0.0.1:0", "--threads",
                     std::to_string(threads)},
                    false);
  pid_ = s.pid;
  out_fd_ = s.stdout_fd;
  std::string pending;
  std::string line = read_line(out_fd_, Clock::now() + std::chrono::seconds(30), pending);
  size_t colon = line.rfind(':');
  if (line.find("is serving on http://") == std::string::npos || colon == std::string::npos) {
    stop();
    throw std::runtime_error("the server did not say where it serves: '" + line + "'");
  }
  port_ = std::stoi(line.substr(colon + 1));
}

MasterServer::~MasterServer() { stop(); }

int MasterServer::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = wait_for_exit(pid_, std::chrono::seconds(30));
  pid_ = -1;
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  return status;
}

PublishRun run_publish(const std::filesystem::path& binary, const std::filesystem::path& db,
                       const std::string& lines) {
  PublishRun run;
  run.started = Clock::now();
  Spawned s = spawn(binary, {"--db", db.string(), "publish"}, true);
  // A few lines fit in the pipe's buffer: no need to write while reading.
  ssize_t written = ::write(s.stdin_fd, lines.data(), lines.size());
  ::close(s.stdin_fd);
  std::string pending;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string line = read_line(s.stdout_fd, deadline, pending);
    if (line.empty()) break;
    if (run.seqs.empty()) run.first_seq = Clock::now();
    run.seqs.push_back(std::stoll(line));
  }
  ::close(s.stdout_fd);
  run.status = wait_for_exit(s.pid, std::chrono::seconds(30));
  if (written != static_cast<ssize_t>(lines.size())) run.status = -1;
  return run;
}

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    int64_t kib = 0;
    fields >> name >> kib;
    if (name == "VmRSS:") m.rss_kib = kib;
    if (name == "VmHWM:") m.peak_kib = kib;
  }
  return m;
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it start past ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace corvane::bench
