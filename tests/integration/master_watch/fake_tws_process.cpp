#include "fake_tws_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "master_process.h"
#include "sandbox.h"

extern char** environ;

namespace corvane::testing {

namespace {

// The line `index` (0-based) of `file`, once it is complete.
std::optional<std::string> line_at(const std::filesystem::path& file, size_t index) {
  std::ifstream in(file);
  std::string line;
  for (size_t k = 0; k <= index; ++k) {
    // The eof check rejects a last line with no newline yet, so a line still being written is not
    // returned. E.g. with the file holding port 5, a newline and then ok, index 0 gives port 5 and
    // index 1 gives nullopt until the newline arrives.
    if (!std::getline(in, line) || in.eof()) return std::nullopt;
  }
  return line;
}

}  // namespace

FakeTwsProcess::FakeTwsProcess(const std::filesystem::path& fake_tws,
                               const std::vector<std::string>& args,
                               const std::filesystem::path& out_file)
    : out_(out_file) {
  // A write after fake_tws died must fail, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  // O_CLOEXEC keeps both ends out of later children. The dup2 onto the child's stdin yields a
  // descriptor without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> all = {fake_tws.string(), "--commands", "-"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  to_child_ = fds[1];
  if (rc != 0) {
    ::close(to_child_);
    throw std::runtime_error("cannot start " + all[0]);
  }
  std::optional<std::string> first;
  // The first complete line must start with port, and it is awaited for up to 20 s. On failure the
  // child is stopped before throwing, since the destructor will not run. E.g. port 7497 gives
  // port_ 7497 through substr(5).
  if (!wait_for([&] { return (first = line_at(out_, 0)).has_value(); }, std::chrono::seconds(20)) ||
      first->rfind("port ", 0) != 0) {
    stop();
    throw std::runtime_error("fake_tws did not listen: " + slurp(out_));
  }
  port_ = std::stoi(first->substr(5));
}

FakeTwsProcess::~FakeTwsProcess() {
  // stop sets pid_ to -1, so a stopped child is not signalled again. The write end is closed in
  // either case.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (to_child_ >= 0) ::close(to_child_);
}

Json FakeTwsProcess::command(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  // Loops because write may accept fewer bytes than asked. With SIGPIPE ignored, writing to a dead
  // child fails, which throws here.
  while (done < text.size()) {
    ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("fake_tws no longer reads commands");
    done += static_cast<size_t>(n);
  }
  std::optional<std::string> reply;
  if (!wait_for([&] { return (reply = line_at(out_, replies_ + 1)).has_value(); },
                std::chrono::seconds(20)))
    throw std::runtime_error("no answer from fake_tws to: " + line);
  ++replies_;
  // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object, so
  // unparseable and refused replies both throw.
  Json j = Json::parse(*reply, nullptr, false);
  if (!j.is_object() || j.value("ok", false) != true)
    throw std::runtime_error("fake_tws refused \"" + line + "\": " + *reply);
  return j;
}

int FakeTwsProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // Returns the exit code, or -1 for a death by signal.
  int status = wait_child(pid_);
  pid_ = -1;
  return status;
}

WatchProcess::WatchProcess(const std::filesystem::path& db, int tws_port,
                           const std::filesystem::path& out_file)
    : err_(out_file.string() + ".err") {
  pid_ = start_master(db, {"watch-tws", "--port", std::to_string(tws_port)}, "/dev/null", out_file);
}

WatchProcess::~WatchProcess() {
  if (pid_ > 0) stop_with(SIGKILL);
}

std::string WatchProcess::said() const { return slurp(err_); }

bool WatchProcess::wait_for_line(const std::string& text, int seconds) const {
  // Rereads the whole stderr file on each poll and matches anywhere in it, so text printed before
  // the call also counts.
  return wait_for([&] { return said().find(text) != std::string::npos; },
                  std::chrono::seconds(seconds));
}

int WatchProcess::stop_with(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = wait_child(pid_);
  // pid_ is reset only after reaping, so the destructor does not signal a child already stopped
  // here.
  pid_ = -1;
  return status;
}

}  // namespace corvane::testing
