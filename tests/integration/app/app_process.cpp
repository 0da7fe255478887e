/*
 * Starts the app binary as a child process and drives it over HTTP for the integration tests.
 * AppProcess builds the child's environment and argument list and spawns it with stdin from
 * /dev/null and stdout and stderr in two files under the output folder. It later reads those files
 * back, polls them for the start-up URL and reaps the child. PageClient takes that URL, trades its
 * token for a cookie and sends the cookie on every later request. prepare_copying writes a
 * configuration folder before an app is started on it.
 */
#include "app_process.h"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/atomic_file.h"
#include "sandbox.h"

extern char** environ;

namespace corvane::testing {

std::filesystem::path app_binary() { return CORVANE_APP_BINARY; }

AppProcess::AppProcess(const std::filesystem::path& out_dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env)
    : out_(out_dir / "stdout.txt"), err_(out_dir / "stderr.txt") {
  // Collected in a map, so a later entry for a name replaces an earlier one and the child's
  // environment comes out sorted by name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Without DISPLAY or WAYLAND_DISPLAY no window can open, and the caller's CORVANE_UPDATE_URL is
  // not passed on; `env` below can put any of them back, as the window smoke test does with
  // DISPLAY.
  vars.erase("DISPLAY");
  vars.erase("WAYLAND_DISPLAY");
  vars.erase("CORVANE_UPDATE_URL");
  // BROWSER names the program true, so any attempt to open a browser runs something that exits at
  // once.
  vars["BROWSER"] = "true";
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);

  std::vector<std::string> argv_text = {app_binary().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // These pointers point into argv_text and env_text, which must stay alive until posix_spawn
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn does not search PATH, so argv[0] must be a usable path. On failure pid_ stays -1
  // and the destructor does nothing.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_text[0]);
}

AppProcess::~AppProcess() {
  // wait_exit sets pid_ to -1 once it has reaped the child, so a finished process is not killed or
  // waited for again.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string AppProcess::out() const { return slurp(out_); }
std::string AppProcess::err() const { return slurp(err_); }

std::optional<std::string> AppProcess::wait_for_url(std::chrono::seconds timeout) {
  // Requires the 32-character token and the trailing newline, so a line still being written is not
  // matched.
  static const std::regex line(
      "Corvane is running\\. Open: (http://127\\.0\\.0\\.1:[0-9]+/\\?t=[A-Za-z0-9_-]{32})\n");
  std::optional<std::string> url;
  // Rereads the whole stdout file on each check and stops on a match or once the child has ended.
  wait_for(
      [&] {
        std::smatch m;
        std::string text = out();
        if (std::regex_search(text, m, line)) url = m[1];
        return url.has_value() || pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      },
      timeout);
  return url;
}

int AppProcess::wait_exit(std::chrono::seconds timeout) {
  int status = 0;
  bool ended = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) return -1;
  pid_ = -1;
  // A child ended by a signal gives -1, the same as a time-out.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int AppProcess::stop_with(int signal, std::chrono::seconds timeout) {
  ::kill(pid_, signal);
  return wait_exit(timeout);
}

PageClient::PageClient(const std::string& startup_url) {
  std::smatch m;
  static const std::regex shape("http://127\\.0\\.0\\.1:([0-9]+)(/\\?t=.*)");
  if (!std::regex_match(startup_url, m, shape)) throw std::runtime_error("odd URL " + startup_url);
  port_ = std::stoi(m[1]);
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get(m[2].str());
  // The hand-over must answer 302. This client is not set to follow redirects, so that status and
  // its Set-Cookie are seen here.
  if (!r || r->status != 302) throw std::runtime_error("no token hand-over");
  std::string set_cookie = r->get_header_value("Set-Cookie");
  // Keeps only name=value before the first ';', dropping the attributes; without a ';' the whole
  // header is kept.
  cookie_ = set_cookie.substr(0, set_cookie.find(';'));
}

Json PageClient::state() {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/api/state", {{"Cookie", cookie_}});
  if (!r || r->status != 200) throw std::runtime_error("no state");
  return Json::parse(r->body);
}

std::pair<int, Json> PageClient::post(const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  auto r = c.Post(path, {{"Cookie", cookie_}, {"X-Corvane", "1"}}, body, "application/json");
  if (!r) throw std::runtime_error("no answer from " + path);
  // Parsed without exceptions: a body that is not JSON gives a discarded value, so the caller
  // still gets the status.
  Json j = Json::parse(r->body, nullptr, false);
  return {r->status, j};
}

void prepare_copying(const std::filesystem::path& conf, int master_port, int tws_port,
                     const std::string& api_key) {
  std::filesystem::create_directories(conf);
  Json config = {{"master_url", "http://127.0.0.1:" + std::to_string(master_port)},
                 {"api_key", api_key},
                 {"mode", "paper"},
                 {"host", "127.0.0.1"},
                 {"port", tws_port}};
  // Mode 0600 lets only the owner read the file, which holds the API key.
  write_file_atomic(conf / "config.json", config.dump(), 0600);
  write_file_atomic(conf / "state.json",
                    R"({"last_seq":0,"mapping":{},"baseline":{"date":null,"value":0.0}})");
}

}  // namespace corvane::testing
