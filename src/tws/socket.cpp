#include "tws/socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace corvane::tws {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::shutdown_write() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::close() noexcept {
  if (fd_ < 0) return;
  // shutdown() ends the connection itself, not only this descriptor, so
  // the peer sees it end at once.
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace corvane::tws
