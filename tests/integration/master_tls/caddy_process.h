// The real Caddy run as a child process for a test: in a folder of its own
// (HOME and the XDG folders point into it, so Caddy's certificates and
// settings never land in the user's), with its admin API off and its output
// in files there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace corvane::testing {

// The caddy program on PATH, or nullopt when Caddy is not installed.
std::optional<std::filesystem::path> find_caddy();

class CaddyProcess {
 public:
  // Starts `caddy run` with `caddyfile`; `home` holds its data and logs.
  CaddyProcess(const std::filesystem::path& caddy, const std::filesystem::path& caddyfile,
               const std::filesystem::path& home);
  ~CaddyProcess();
  CaddyProcess(const CaddyProcess&) = delete;
  CaddyProcess& operator=(const CaddyProcess&) = delete;

  // The root certificate of Caddy's own local authority (`tls internal`),
  // there once Caddy has made it.
  [[nodiscard]] std::filesystem::path root_certificate() const;
  // What Caddy wrote to its standard error (its log).
  [[nodiscard]] std::string log() const;
  // False once Caddy has exited (a configuration it refused, a port taken).
  [[nodiscard]] bool running();
  // Sends SIGTERM and waits; the exit status, or -1.
  int stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path home_;
};

}  // namespace corvane::testing
