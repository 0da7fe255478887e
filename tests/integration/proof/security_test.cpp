// The running app's control API under attack from another program on the
// same computer: every request that is not the page's own is refused, and
// the app keeps serving the page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app_process.h"
#include "loopback.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

int connect_to(int port) { return connect_loopback(port, 10); }

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends `request` as it is and reads the whole answer (the request asks
// the server to close).
Answer raw(int port, const std::string& request) {
  Answer a;
  int fd = connect_to(port);
  if (fd < 0) return a;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 " is nine characters, so atoi reads the status code; any other start, including a
  // failed connection or an empty answer, leaves status 0.
  if (all.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(all.c_str() + 9);
  auto split = all.find("\r\n\r\n");
  a.head = all.substr(0, split);
  // Without a blank line the whole answer counts as head and the body stays empty.
  if (split != std::string::npos) a.body = all.substr(split + 4);
  return a;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n" + headers;
  // A POST always carries Content-Length, even 0, so the server has no body to wait for.
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Connection: close makes the server close after answering, which is what ends the read loop in
  // raw.
  return r + "Connection: close\r\n\r\n" + body;
}

class Attack : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<AppProcess>(
        box_.path(), std::vector<std::string>{"--browser", "--port", "0", "--config-dir",
                                              (box_ / "conf").string()});
    auto url = app_->wait_for_url();
    ASSERT_TRUE(url) << app_->err();
    url_ = *url;
    // The token is everything after the first "t=" in the URL the app printed.
    token_ = url_.substr(url_.find("t=") + 2);
    page_ = std::make_unique<PageClient>(url_);
    port_ = page_->port();
    // These are the headers of a request the app accepts: its own host and the page's cookie.
    // Cases add X-Corvane to them or drop parts of them.
    good_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nCookie: " + page_->cookie() + "\r\n";
  }
  void TearDown() override { EXPECT_EQ(app_->stop_with(SIGINT), 0); }

  // Nothing the attacks sent was carried out, and the page is still served.
  void expect_untouched() {
    Json state = page_->state();
    // Status "idle" shows that none of the start requests took effect.
    EXPECT_EQ(state["status"], "idle");
    EXPECT_EQ(raw(port_, request("GET", "/api/state", good_)).status, 200);
  }

  Sandbox box_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<PageClient> page_;
  std::string url_, token_, good_;
  int port_ = 0;
};

TEST_F(Attack, EveryForeignRequestIsRefused) {
  const std::string cookie = "Cookie: " + page_->cookie() + "\r\n";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Each case departs in one respect from an accepted request and names the status it must get.
  const Case cases[] = {
      {"another host name", request("GET", "/api/state", "Host: evil.example\r\n" + cookie), 403},
      {"a trailing dot", request("GET", "/api/state", "Host: localhost.\r\n" + cookie), 403},
      {"capitals", request("GET", "/api/state", "Host: LOCALHOST\r\n" + cookie), 403},
      {"the machine's address", request("GET", "/api/state", "Host: 192.168.1.10\r\n" + cookie),
       403},
      {"an empty host", request("GET", "/api/state", "Host: \r\n" + cookie), 403},
      {"no host", request("GET", "/api/state", cookie), 403},
      {"localhost with a port passes",
       request("GET", "/api/state", "Host: localhost:1\r\n" + cookie), 200},
      {"no cookie", request("GET", "/api/state", host), 403},
      {"a wrong cookie",
       request("GET", "/api/state", host + "Cookie: cv_t=" + std::string(32, 'A') + "\r\n"), 403},
      {"a wrong token in the query", request("GET", "/?t=" + std::string(32, 'A'), host), 403},
      {"an unknown path without cookie", request("GET", "/nope", host), 403},
      {"a POST without X-Corvane", request("POST", "/api/demo/start", good_), 403},
      {"a POST with X-Corvane 2", request("POST", "/api/demo/start", good_ + "X-Corvane: 2\r\n"),
       403},
      {"the token in a POST's query",
       request("POST", "/api/demo/start?t=" + token_, host + "X-Corvane: 1\r\n"), 302},
      {"a GET of a POST route", request("GET", "/api/start", good_), 405},
      {"fonts: dot dot", request("GET", "/fonts/../index.html", good_), 404},
      {"fonts: encoded dot dot", request("GET", "/fonts/%2e%2e/index.html", good_), 404},
      {"fonts: encoded slash", request("GET", "/fonts/..%2findex.html", good_), 404},
      {"fonts: deep", request("GET", "/fonts/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", good_), 404},
      {"fonts: absolute", request("GET", "/fonts//etc/passwd", good_), 404},
      {"fonts: backslashes", request("GET", "/fonts/..%5c..%5cetc%5cpasswd", good_), 404},
      {"an oversized body",
       request("POST", "/api/settings", good_ + "X-Corvane: 1\r\n",
               "{\"sidebar\":\"" + std::string(1 << 20, 'x') + "\"}"),
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = raw(port_, c.request);
    EXPECT_EQ(a.status, c.status) << a.head;
    // Whatever its status, no answer may carry file contents or the page's markup.
    EXPECT_EQ(a.body.find("root:"), std::string::npos);
    EXPECT_EQ(a.body.find("<html"), std::string::npos) << "the page leaked";
    // A token in a POST's query is answered by a redirect to the same path without the query.
    if (c.status == 302) {
      EXPECT_NE(a.head.find("Location: /api/demo/start\r\n"), std::string::npos) << a.head;
    }
  }
  expect_untouched();
  // Nothing was saved, or what was saved is not the attacker's.
  auto config = box_ / "conf" / "config.json";
  if (std::filesystem::exists(config)) {
    // The oversized sidebar value must not have been stored.
    EXPECT_EQ(Json::parse(slurp(config)).value("sidebar", ""), "");
  }
}

TEST_F(Attack, SlowClientsDoNotLockThePageOut) {
  // Clients that open connections and trickle a header without ever
  // finishing it.
  std::vector<int> slow;
  // Each connection stops partway through a header line, so no request ever completes.
  for (int i = 0; i < 40; ++i) {
    int fd = connect_to(port_);
    if (fd < 0) continue;
    std::string part = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  // The page's own request must still be answered while those connections stay open.
  Answer a = raw(port_, request("GET", "/api/state", good_));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(a.status, 200);
  // The server drops connections that stall; theirs end within seconds.
  bool dropped = wait_for(
      [&] {
        // Closed by the server: a read finds the end, possibly after an answer.
        char buf[4096];
        for (int fd : slow) {
          ssize_t n;
          // Draining without blocking lets an answer sent before the close be read first.
          while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          }
          // n == 0 means the server closed it; -1 means it is still open, so wait_for tries again,
          // for up to 15 s.
          if (n != 0) return false;
        }
        return true;
      },
      std::chrono::seconds(15));
  // The sockets are closed whether or not the server dropped them, so none outlive the test.
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(dropped);
  std::printf("state served after %.2f s with %zu slow connections open\n", waited, slow.size());
  expect_untouched();
}

}  // namespace
}  // namespace corvane::testing
