#include "held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::testing {

HeldPort::HeldPort(bool listening) {
  // Close-on-exec: a child process (the app under test) must not keep the
  // port bound after we release it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (listening && ::listen(fd_, 16) != 0)) {
    release();
    throw std::runtime_error("HeldPort: cannot bind a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() { release(); }

void HeldPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace corvane::testing
