/*
 * Explains a failed broker connection by probing TCP ports, without speaking the broker API.
 * port_open resolves the host and tries each address with try_connect, which is a non-blocking
 * connect bounded by poll. open_ports applies this port by port. explain_connect_failure probes
 * each known port, optionally redirected through probe_at, and returns one of three sentences.
 * These are: nothing open; only ports outside the configured ones open; or a configured port open
 * that still refused the connection.
 */
#include "engine/diagnosis.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/errors.h"

namespace corvane {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// One non-blocking connect with a time-out; true when it opened.
bool try_connect(const addrinfo* ai, double timeout) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, so poll can bound the
  // wait.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool open = false;
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout of 0.4 gives 400 ms. A poll interrupted by a signal starts the full wait again.
    int ms = static_cast<int>(timeout * 1000.0);
    int n;
    do {
      n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT is reported both when the connect succeeds and when it fails, so SO_ERROR decides
      // which.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) open = true;
    }
  }
  ::close(fd);
  return open;
}

bool port_open(const std::string& host, int port, double timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw) != 0) return false;
  // The guard frees the address list on every return, including the early true.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // The first resolved address that opens wins; for example, a host that resolves to both IPv6
    // and IPv4 is tried in order.
    if (try_connect(ai, timeout)) return true;
  }
  return false;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view name_of(int port) {
  for (const auto& k : KNOWN_PORTS)
    if (k.port == port) return k.name;
  // Ports outside KNOWN_PORTS get an empty name.
  return "";
}

}  // namespace

std::vector<int> known_port_numbers() {
  std::vector<int> out;
  for (const auto& k : KNOWN_PORTS) out.push_back(k.port);
  return out;
}

std::vector<int> open_ports(const std::string& host, const std::vector<int>& ports,
                            double timeout) {
  std::vector<int> open;
  for (int port : ports) {
    if (port_open(host, port, timeout)) open.push_back(port);
  }
  return open;
}

std::string explain_connect_failure(const Settings& settings, const std::exception& error,
                                    const std::map<int, int>& probe_at) {
  std::vector<int> tried = settings.tws_ports();

  std::vector<int> open;
  for (int port : known_port_numbers()) {
    auto it = probe_at.find(port);
    // The standard port is what gets recorded and named, even when a different port was probed.
    int actual = it == probe_at.end() ? port : it->second;
    // One probe per known port, each with the default 0.4 s limit per resolved address.
    if (!open_ports(settings.host, {actual}).empty()) open.push_back(port);
  }

  if (open.empty()) {
    std::vector<std::string> t;
    for (int p : tried) t.push_back(std::to_string(p));
    return "Nothing is listening on port " + join(t, " or ") +
           ". Open Trader Workstation or IB Gateway, log in, and turn on API access (Configure, "
           "API, Settings, Enable ActiveX and Socket Clients).";
  }

  std::vector<int> matching;
  for (int p : open)
    if (std::find(tried.begin(), tried.end(), p) != tried.end()) matching.push_back(p);

  if (matching.empty()) {
    std::vector<std::string> found;
    for (int p : open) found.push_back(std::string(name_of(p)) + " on port " + std::to_string(p));
    return "Found " + join(found, ", ") + ", but this app is set to a " + settings.mode +
           " account. Switch the account type in Settings or log in to the matching account. "
           "Corvane will not connect across paper and live by itself.";
  }

  int port = matching.front();
  std::string text = error.what();
  // Falls back to error_kind when the exception carries no text.
  if (text.empty()) text = error_kind(error);
  return std::string(name_of(port)) + " is open on port " + std::to_string(port) +
         " but did not accept Corvane. In it, open Configure, API, Settings: turn on Enable "
         "ActiveX and Socket Clients, turn off Read-Only API, and add 127.0.0.1 to Trusted IPs. "
         "Click Accept if it asks about an incoming connection. (" +
         text + ")";
}

}  // namespace corvane
