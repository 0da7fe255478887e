// The real window under a virtual X display (run through xvfb-run): it
// opens, loads the control page through the token hand-over, and the page's
// first state request reaches the server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/control_api.h"
#include "app/controller.h"
#include "app/window.h"
#include "app_process.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

TEST(WindowSmoke, WindowLoadsThePageAndThePageAsksForTheState) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  Sandbox box;
  Controller controller(box / "conf", /*dry_run=*/true);
  const std::string token = "WindowSmokeTokenWindowSmokeToken";
  std::atomic<bool> page_loaded{false}, state_asked{false};
  AppOptions options;
  options.web_dir = source_dir() / "web";
  options.log = [](const std::string&) {};
  options.on_answer = [&](const std::string& method, const std::string& path, int status) {
    if (method == "GET" && path == "/" && status == 200) page_loaded = true;
    if (method == "GET" && path == "/api/state" && status == 200) state_asked = true;
  };
  auto server = create_app(controller, token, options);
  int port = bind_local(*server, 0);
  std::thread serving([&] { server->listen_after_bind(); });

  // Ends the window's event loop the way an interrupt would, once the page
  // has asked for the state, or after the time-out.
  std::thread watcher([&] {
    wait_for([&] { return state_asked.load(); }, std::chrono::seconds(60));
    ::kill(::getpid(), SIGTERM);
  });

  WindowLook look;
  look.url = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + token;
  bool interrupted = make_window()->run(look);
  watcher.join();
  server->stop();
  serving.join();

  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(page_loaded);
  EXPECT_TRUE(state_asked);
}

TEST(WindowSmoke, AppInWindowModeRunsUntilTerminatedWithoutErrorLog) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  Sandbox box;
  AppProcess app(box.path(), {"--port", "0", "--dry-run", "--config-dir", (box / "conf").string()},
                 {{"DISPLAY", display}});
  // A window that failed would end the process with error.log; give it
  // time to fail, then ask it to end.
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(5)), -1) << app.err();
  EXPECT_EQ(app.stop_with(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(box / "conf" / "error.log"));
}

}  // namespace
}  // namespace corvane::testing
