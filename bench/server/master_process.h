// The corvane-master processes the server benchmark runs: the server itself
// (`serve`, its port read from its first line) and one-shot commands such as
// `publish`, plus what /proc tells about a running process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::bench {

// A `corvane-master serve` on 127.0.0.1 with a free port; SIGTERM and a
// wait at destruction.
class MasterServer {
 public:
  MasterServer(const std::filesystem::path& binary, const std::filesystem::path& db, int threads);
  ~MasterServer();
  MasterServer(const MasterServer&) = delete;
  MasterServer& operator=(const MasterServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Ends the server with SIGTERM; its exit status, or -1 when it had to be
  // killed or died of a signal.
  int stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;  // the server's standard output, kept open so it never gets SIGPIPE
  int port_ = 0;
};

// What a `publish` run saw: the sequence numbers it printed, when it was
// started and when its first number arrived (the event is committed then).
struct PublishRun {
  std::vector<int64_t> seqs;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point first_seq;
  int status = -1;
};

// Runs `corvane-master --db DB publish` with `lines` on its standard input.
PublishRun run_publish(const std::filesystem::path& binary, const std::filesystem::path& db,
                       const std::string& lines);

// Resident memory of a process, in KiB, from /proc/PID/status: now (VmRSS)
// and the highest so far (VmHWM).
struct Memory {
  int64_t rss_kib = 0;
  int64_t peak_kib = 0;
};
Memory memory_of(pid_t pid);

// User plus system CPU time a process has used, in seconds.
double cpu_seconds_of(pid_t pid);

}  // namespace corvane::bench
