// A helper program (fake_tws, fake_master) run as a child process: its
// standard output goes to a file, and its first line names the port.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::filesystem::path& out_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The N of the "port N" line the program prints once it listens; throws
  // when none comes within 20 s.
  int wait_for_port();
  // Sends `signal` and waits for the exit; the exit status, or -1.
  int stop_with(int signal);
  // Sends `signal` and returns at once.
  void send(int signal) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

}  // namespace corvane::testing
