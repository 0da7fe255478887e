// The HTTP server in-process on loopback: long polls woken by another
// connection's write, and bad or slow clients answered or dropped while the
// server keeps serving.
#include "server/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "sandbox.h"

namespace corvane::server {
namespace {

using testing::Sandbox;
using testing::wait_for;

// Sends `bytes` on a new connection and reads until the server closes it
// or `wait_ms` pass; returns what came back.
std::string exchange(int port, const std::string& bytes, int wait_ms = 5000) {
  // A raw socket is used so malformed or partial requests reach the server byte for byte. A failed
  // connect returns an empty string.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a server that closes early from raising SIGPIPE. A failed send stops
    // sending, but whatever answer the server gave is still read.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 50 ms slices so the deadline is checked even while nothing arrives. recv returning
    // 0 means the server closed, which ends the read early.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

class Server : public ::testing::Test {
 protected:
  // box is declared before store so the sandbox exists when the database opens. One event is
  // added, so head starts at 1.
  Server() : store((box / "master.db").string()) {
    key = store.add_client("alice").key;
    store.add_event("order_new", "a", Json{{"symbol", "SPY"}});
    ServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 leaves the choice of a free port to the OS; start() returns the port the tests
    // connect to.
    o.port = 0;
    // The 400 ms request time-out lets the stalling client be dropped well inside exchange's 5 s
    // read. The 8 KiB header limit is what the 20000-byte header exceeds.
    o.request_timeout = std::chrono::milliseconds(400);
    o.header_limit = 8 * 1024;
    server = std::make_unique<HttpServer>(store, o);
    port = server->start();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"X-API-Key", key}});
    // The read time-out is longer than the 25 s wait a poll asks for, so the client never cuts off
    // a held poll.
    c.set_read_timeout(std::chrono::seconds(40));
    return c;
  }

  bool healthy() {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/healthz");
    return r && r->status == 200;
  }

  Sandbox box;
  Store store;
  std::string key;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST_F(Server, HeldPollsAreAnsweredWhenAnotherProcessStoresAnEvent) {
  // Forty long polls run at once from the head (after=1, limit=0). Each returns the head it saw,
  // or -1 on failure.
  constexpr int kPolls = 40;
  std::vector<std::future<int64_t>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::async(std::launch::async, [this] {
      auto c = client();
      auto r = c.Get("/v1/events?after=1&limit=0&wait=25");
      if (!r || r->status != 200) return int64_t{-1};
      EXPECT_EQ(r->get_header_value("X-Master-Wait"), "30");
      return Json::parse(r->body)["head"].get<int64_t>();
    }));
  }
  // Nothing new: every poll is still held.
  for (auto& p : polls)
    EXPECT_EQ(p.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // A second Store on the same file writes the event. The server must notice it and wake every
  // held poll, each reporting head 2.
  Store other((box / "master.db").string());  // as `publish` would
  other.add_event("order_cancel", "a", Json::object());
  for (auto& p : polls) {
    ASSERT_EQ(p.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(p.get(), 2);
  }
}

TEST_F(Server, APollWithNewsIsAnsweredAtOnceAndAnEmptyWaitRunsOut) {
  auto c = client();
  // after=0 has news (the fixture's event), so this reply comes at once despite wait=25. The
  // second request has nothing new and gets 200 with an empty list when its one-second wait ends.
  auto r = c.Get("/v1/events?after=0&wait=25");
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body)["events"].size(), 1u);
  auto held = c.Get("/v1/events?after=1&wait=1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200);
  EXPECT_TRUE(Json::parse(held->body)["events"].empty());
}

TEST_F(Server, BadRequestsGetAClearJsonAnswerAndTheServerKeepsServing) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string status_line;  // "" when the server is to drop the connection
    std::string error;
  };
  const std::string auth = "X-API-Key: " + key + "\r\n";
  // Each case is sent on its own connection, and /healthz must still answer after each one,
  // showing the server survived it.
  const Case cases[] = {
      {"huge header",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", "The request headers are too large"},
      {"body over the limit",
       "POST /v1/heartbeat HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 70000\r\n\r\n" +
           std::string(70000, ' '),
       "HTTP/1.1 413", "The request body is too large"},
      {"broken JSON",
       "POST /v1/heartbeat HTTP/1.1\r\nHost: x\r\n" + auth +
           "Content-Length: 9\r\nConnection: close\r\n\r\n{\"a\": [1,",
       "HTTP/1.1 400", "The heartbeat must be a JSON object"},
      {"malformed query number",
       "GET /v1/events?after=1e3 HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n",
       "HTTP/1.1 400", "after must be a whole number of 0 or more"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400", "The request is not valid HTTP"},
      {"a client that stalls mid-request", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = exchange(port, c.bytes);
    if (c.status_line.empty()) {
      EXPECT_EQ(got, "");  // dropped after the request time-out, without an answer
    } else {
      // rfind(..., 0) == 0 checks that the reply begins with the status line. The JSON body starts
      // after the blank line that ends the headers.
      EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got.substr(0, 200);
      size_t body = got.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_EQ(Json::parse(got.substr(body + 4)), (Json{{"error", c.error}}));
    }
    EXPECT_TRUE(healthy());
  }
}

TEST_F(Server, HeartbeatsFromManyConnectionsAreStoredBeforeTheyAreAnswered) {
  constexpr int kClients = 12;
  std::vector<std::string> keys;
  for (int i = 0; i < kClients; ++i) keys.push_back(store.add_client("c" + std::to_string(i)).key);
  std::vector<std::future<void>> sent;
  for (int i = 0; i < kClients; ++i) {
    // Twelve clients each send five heartbeats. keys is captured by reference and outlives the
    // futures, since each is joined with get() below.
    sent.push_back(std::async(std::launch::async, [this, i, &keys] {
      httplib::Client c("127.0.0.1", port);
      c.set_default_headers({{"X-API-Key", keys[i]}});
      for (int n = 1; n <= 5; ++n) {
        Json hb = {{"status", "running"}, {"last_seq", n}, {"issues", Json::array()}};
        auto r = c.Post("/v1/heartbeat", hb.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 204);
        // Answered only once committed: the row already holds it.
        Json row = Store((box / "master.db").string()).client_by_key(keys[i]).value();
        EXPECT_EQ(row["last_seq"], n);
      }
    }));
  }
  for (auto& f : sent) f.get();
  // alice sent no heartbeat and is skipped. Every other row must end at last_seq 5, and with every
  // issues list empty there are no alerts.
  for (const Json& row : store.list_clients()) {
    if (row["name"] == "alice") continue;
    EXPECT_EQ(row["last_seq"], 5) << row["name"];
  }
  EXPECT_TRUE(store.recent_alerts().empty());
}

TEST_F(Server, StoppingEndsHeldPolls) {
  auto poll = std::async(std::launch::async, [this] {
    auto c = client();
    return c.Get("/v1/events?after=1&wait=25");
  });
  // The poll must still be held after 300 ms, so stopping is what ends it; stop() must release it
  // within 10 s.
  ASSERT_EQ(poll.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  server->stop();
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::server
