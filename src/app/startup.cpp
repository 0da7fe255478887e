#include "app/startup.h"

#include <httplib.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/browser.h"
#include "app/control_api.h"
#include "app/controller.h"
#include "app/update_source.h"
#include "app/window.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "updater/system_platform.h"

namespace corvane {
namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return ".";
}

bool update_loop_wanted(const Platform& platform) {
  auto url = platform.env(UPDATE_URL_VAR);
  return platform.is_packaged() || (url && !url->empty());
}

// Browser mode: show the address, hand it to the browser, and wait for an
// interrupt. The signals are blocked in every thread, so sigwait takes them.
void browser_phase(const std::string& url, const sigset_t& signals) {
  std::printf("Corvane is running. Open: %s\n", url.c_str());
  std::fflush(stdout);
  if (!open_in_browser(url)) {
    std::fprintf(stderr, "No web browser could be opened here; open the address above yourself.\n");
  }
  int sig = 0;
  while (::sigwait(&signals, &sig) != 0) {
  }
}

// Window mode. The window's event loop takes SIGINT and SIGTERM itself, so
// they are unblocked on this thread only.
void window_phase(const std::string& url, const std::filesystem::path& web_dir,
                  const sigset_t& signals) {
  set_dock_icon(web_dir / "icon.png");
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  WindowLook look;
  look.url = url;
  make_window()->run(look);
}

// Records a failure of the window phase in error.log, replacing the last one.
void write_error_log(const std::filesystem::path& dir, const std::string& what,
                     const std::string& stack) {
  try {
    std::filesystem::create_directories(dir);
    write_file_atomic(dir / "error.log", what + "\n\nStack:\n" + stack, 0600);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot write %s: %s\n", (dir / "error.log").c_str(), e.what());
  }
}

// Ends the process now. The server's request threads, the update loop and
// an install worker may still be running; none of them may keep the process
// alive or run after the objects they use are gone.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl;
  CLI::App app("Corvane client", "corvane");
  std::string config_dir;
  app.add_option("--port", cl.port);
  app.add_flag("--browser", cl.browser, "open in the browser instead of the app window (debug)");
  app.add_flag("--dry-run", cl.dry_run, "no broker connection, orders are only simulated");
  app.add_option("--dry-netliq", cl.dry_netliq);
  app.add_option("--config-dir", config_dir);
  app.add_flag("--demo", cl.demo, "start the demo at once: sample trades, no broker, no master");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n\n" << app.help();
    return {std::nullopt, 2};
  }
  cl.config_dir = config_dir.empty() ? home_dir() / ".corvane" : std::filesystem::path(config_dir);
  return {cl, 0};
}

std::string make_access_token() { return base64url(random_bytes(24)); }

int run_app(int argc, char** argv) {
  ParsedCommandLine parsed = parse_command_line(argc, argv);
  if (!parsed.options) return parsed.exit_status;
  const CommandLine& cl = *parsed.options;

  // Every thread started from here on inherits the blocked signals, so an
  // interrupt always reaches the main thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SystemPlatform platform;
  UpdaterSource updates(platform);
  ControllerOptions options;
  options.updates = &updates;
  Controller controller(cl.config_dir, cl.dry_run, cl.dry_netliq, options);

  const std::string token = make_access_token();
  const std::filesystem::path web_dir = find_web_dir();
  AppOptions app_options;
  app_options.web_dir = web_dir;
  auto server = create_app(controller, token, app_options);
  int port = 0;
  try {
    port = bind_local(*server, cl.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;

  std::thread server_thread([&server] { server->listen_after_bind(); });
  StopFlag update_stop;
  std::thread update_thread;
  if (update_loop_wanted(platform)) {
    update_thread =
        std::thread([&controller, &update_stop] { controller.update_loop(update_stop); });
  }
  if (cl.demo) {
    try {
      controller.start_demo();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "The demo did not start: %s\n", e.what());
    }
  }

  int status = 0;
  if (cl.browser) {
    browser_phase(url, signals);
  } else {
    try {
      window_phase(url, web_dir, signals);
    } catch (const WindowError& e) {
      write_error_log(cl.config_dir, e.what(), e.stack());
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    } catch (const std::exception& e) {
      write_error_log(cl.config_dir, std::string(error_kind(e)) + ": " + e.what(),
                      stack_description());
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
  }
  controller.stop();
  end_process(status);
}

}  // namespace corvane
