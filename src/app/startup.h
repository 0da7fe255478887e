// Start-up of the desktop application: the command line, the controller,
// the access token, the control API on 127.0.0.1, the update loop, and the
// window (or the browser) on the main thread. Every way out stops the
// controller first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct CommandLine {
  int port = 0;
  bool browser = false;
  bool dry_run = false;
  double dry_netliq = 1000.0;
  std::filesystem::path config_dir;  // the folder .corvane in the home folder when not given
  bool demo = false;
};

// The parsed command line, or the exit status when the program should end
// at once (0 after --help, 2 after a bad command line, with the usage
// written to standard error).
struct ParsedCommandLine {
  std::optional<CommandLine> options;
  int exit_status = 0;
};
ParsedCommandLine parse_command_line(int argc, char** argv);

// 24 secure random bytes in URL-safe Base64: 32 characters.
std::string make_access_token();

// Runs the application; returns the process's exit status.
int run_app(int argc, char** argv);

}  // namespace corvane
