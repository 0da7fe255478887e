#include "updater/system_platform.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "updater/updater.h"

// The Windows half lives in system_platform_win.cpp.
#ifndef _WIN32

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace corvane {
namespace {

std::system_error sys_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

// argv/envp arrays for exec, built before any fork.
struct CArgs {
  explicit CArgs(const std::vector<std::string>& items) {
    for (const auto& s : items) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// Start-up blocks SIGINT and SIGTERM in every thread so that the main
// thread can wait for them, and exec keeps the blocked mask: a program we
// start must get signals as any freshly started program does, or it could
// be neither interrupted nor terminated.
void child_signal_sets(sigset_t& none, sigset_t& to_default) {
  sigemptyset(&none);
  sigemptyset(&to_default);
  sigaddset(&to_default, SIGINT);
  sigaddset(&to_default, SIGTERM);
}

// In a forked child before exec; async-signal-safe. The dispositions come
// first: once the mask is open, a handler of ours must no longer run here.
void restore_child_signals() {
  sigset_t none, to_default;
  child_signal_sets(none, to_default);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// posix_spawn attributes that do the same for a spawned program.
class SpawnSignals {
 public:
  SpawnSignals() {
    sigset_t none, to_default;
    child_signal_sets(none, to_default);
    ::posix_spawnattr_init(&attr_);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &to_default);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSignals() { ::posix_spawnattr_destroy(&attr_); }
  SpawnSignals(const SpawnSignals&) = delete;
  SpawnSignals& operator=(const SpawnSignals&) = delete;
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

std::filesystem::path SystemPlatform::executable_path() const {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    throw std::runtime_error("Cannot find the running executable");
  return std::filesystem::canonical(buf.c_str());
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

std::filesystem::path SystemPlatform::home_dir() const {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  throw std::runtime_error("Cannot find the home folder");
}

std::optional<std::string> SystemPlatform::env(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Environment SystemPlatform::environment() const {
  Environment out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) out.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return out;
}

long SystemPlatform::process_id() const { return static_cast<long>(::getpid()); }

bool SystemPlatform::can_write(const std::filesystem::path& folder) const {
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

int SystemPlatform::run(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("run: no program");
  CArgs args(argv);
  SpawnSignals signals;
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args.ptrs[0], nullptr, signals.get(), args.ptrs.data(), environ);
  if (rc != 0) throw sys_error(rc, "Cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw sys_error(errno, "Cannot wait for " + argv[0]);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void SystemPlatform::start_detached(const std::vector<std::string>& argv,
                                    const std::optional<Environment>& env) {
  if (argv.empty()) throw std::invalid_argument("start_detached: no program");
  // Everything the children need is built now: after fork only
  // async-signal-safe calls are allowed.
  CArgs args(argv);
  std::vector<std::string> env_items;
  if (env)
    for (const auto& [k, v] : *env) env_items.push_back(k + "=" + v);
  CArgs envp(env_items);
  char* const* child_env = env ? envp.ptrs.data() : environ;

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it.
  int fds[2];
  if (::pipe(fds) != 0) throw sys_error(errno, "Cannot start " + argv[0]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw sys_error(err, "Cannot start " + argv[0]);
  }
  if (middle == 0) {
    restore_child_signals();
    // The middle child starts a new session and leaves at once, so the
    // program is adopted by init and never becomes our zombie.
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    ::execve(args.ptrs[0], args.ptrs.data(), child_env);
    int err = errno;
    ssize_t ignored = ::write(fds[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) throw sys_error(err, "Cannot start " + argv[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw sys_error(ECHILD, "Cannot start " + argv[0]);
}

}  // namespace corvane

#endif  // _WIN32

namespace corvane {

bool built_as_packaged() {
#ifdef CORVANE_PACKAGED
  return true;
#else
  return false;
#endif
}

std::optional<std::string> SystemPlatform::platform_key() const {
  return ::corvane::platform_key();
}

std::filesystem::path SystemPlatform::temp_dir() const {
  return std::filesystem::temp_directory_path();
}

void SystemPlatform::exit_now() { std::_Exit(0); }

}  // namespace corvane
