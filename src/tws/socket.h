// A socket descriptor with one owner. The owner closes it by letting the
// object go or by calling close(); moving hands it on, and copying is not
// allowed, so a descriptor can neither leak nor be closed twice.
#pragma once

#include <utility>

namespace corvane::tws {

class Socket {
 public:
  Socket() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit Socket(int fd) noexcept : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes what this object held, then takes over `other`'s descriptor.
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
  // The descriptor for poll, send and recv; -1 when closed. It stays owned here.
  [[nodiscard]] int fd() const noexcept { return fd_; }

  // Ends our sending side: the peer reads the end of the stream, while what
  // it still sends can be read here. Harmless when closed.
  void shutdown_write() noexcept;
  // Shuts both directions and closes; harmless when closed already.
  void close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace corvane::tws
