// Plain sockets on 127.0.0.1 for tests that must speak raw bytes: a server
// that answers in its own odd way, or a client that sends what no HTTP
// library would.
#pragma once

namespace corvane::testing {

// Connects to `port` on 127.0.0.1; -1 when refused. With a positive
// `receive_timeout_seconds`, a read waits at most that long.
int connect_loopback(int port, int receive_timeout_seconds = 0);

// A listening socket on a free port of 127.0.0.1; the port goes to `port`.
int listen_loopback(int& port, int backlog = 8);

}  // namespace corvane::testing
