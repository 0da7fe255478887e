// HeldPort: a loopback TCP port of our own. Not listening, connecting to it
// is refused, just as when nothing is there, yet no other socket on this
// computer can take the port until release() hands it on (say, to a fake
// that stands in for a server coming back where it was). A port that is
// merely closed may be taken by anyone in the meantime. Listening, the
// kernel completes every handshake but nobody ever accepts or answers: a
// server that has hung.
#pragma once

namespace corvane::testing {

class HeldPort {
 public:
  explicit HeldPort(bool listening = false);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Frees the port for whoever binds it next.
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace corvane::testing
