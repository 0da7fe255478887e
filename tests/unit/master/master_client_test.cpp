/*
 * Exercises MasterClient against local servers. FakeMaster supplies scripted replies, and two
 * raw-socket servers show what it cannot: the exact request header bytes, and a reply trickled a
 * byte at a time. The tests cover the request target and headers, the JSON heartbeat, how failures
 * map to HttpStatusError, BodyError and TransportError, the overall deadline, the reply-size cap,
 * and TLS trust through a CA file built once per suite.
 */
#include "master/master_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "fake_master.h"
#include "held_port.h"
#include "loopback.h"
#include "sandbox.h"
#include "test_pki.h"

namespace corvane {
namespace {

using testing::FakeMaster;
using testing::ScriptedReply;

// The three trailing slashes are stripped, so the target has no doubled slash, and the query
// carries after and then limit. The key travels in the x-api-key header.
TEST(MasterClient, StripsTrailingSlashesAndSendsAfterThenLimit) {
  FakeMaster fm;
  fm.queue_events(
      {200, R"({"events":[],"head":57,"control":{"halt":true},"master":{"netliq":5}})"});
  MasterClient client(fm.url() + "///", "cv_key");
  EventsResponse r = client.events(0, 0);
  EXPECT_EQ(r.head(), 57);
  EXPECT_TRUE(r.events().empty());
  EXPECT_TRUE(ManagerControl::from_json(r.control()).halt);
  auto reqs = fm.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/events?after=0&limit=0");
  EXPECT_EQ(reqs[0].header("x-api-key"), "cv_key");
}

// A one-shot server that keeps the raw bytes of each request it reads:
// cpp-httplib drops headers with empty values, and the empty X-Account
// header is exactly what we need to see.
class RawServer {
 public:
  // The listener is bound before the thread starts, so url() is usable as soon as the constructor
  // returns.
  RawServer() {
    fd_ = testing::listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down and closing the listener makes the blocked accept fail, which ends serve() so
  // that join can return.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::scoped_lock lock(mu_);
    return heads_;
  }

 private:
  // It takes one connection at a time and answers every request on it. Each time a full header
  // block is buffered, it records the head, reads any body, drops that request from the buffer and
  // sends a fixed empty events reply.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      char chunk[4096];
      for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          {
            std::scoped_lock lock(mu_);
            // end + 2 keeps the CRLF after the last header line, so a search for
            // "\r\nX-Account:\r\n" also matches when that header comes last.
            heads_.push_back(buf.substr(0, end + 2));
          }
          auto cl = buf.find("Content-Length: ");
          // cl + 16 skips the 16 characters of "Content-Length: ", and stoul stops at the CR. Only
          // this exact spelling is found, and a request without it is taken to have no body.
          size_t body = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
          while (buf.size() < end + 4 + body) {
            ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
          }
          // Only this request is erased, so bytes already read from a following request stay
          // buffered.
          buf.erase(0, end + 4 + body);
          // The Content-Length of 22 matches the length of {"events":[],"head":0}, and sizeof
          // reply - 1 leaves out the terminating NUL.
          const char reply[] =
              "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"events\":[],\"head\":0}";
          ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
          continue;
        }
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
      ::close(c);
    }
  }
  int fd_;
  int port_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Before set_account there is no X-Account header at all. After set_account("") an empty one is
// sent, and after set_account("DU123") it carries that value, on the heartbeat as well as on event
// polls.
TEST(MasterClient, SendsXAccountOnlyAfterSetAccount) {
  RawServer server;
  MasterClient client(server.url(), "k");
  client.events(3, 200);
  client.set_account("");
  client.events(3, 200);
  client.set_account("DU123");
  client.heartbeat({});
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].rfind("GET /v1/events?after=3&limit=200 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(heads[0].find("X-Account"), std::string::npos);
  EXPECT_NE(heads[1].find("\r\nX-Account:\r\n"), std::string::npos) << heads[1];
  EXPECT_NE(heads[2].find("\r\nX-Account: DU123\r\n"), std::string::npos) << heads[2];
  EXPECT_NE(heads[2].find("\r\nX-API-Key: k\r\n"), std::string::npos);
}

TEST(MasterClient, PostsTheHeartbeatAsJson) {
  FakeMaster fm;
  MasterClient client(fm.url(), "k");
  HeartbeatPayload p;
  p.account = "DU1";
  p.status = "running";
  p.last_seq = 12;
  client.heartbeat(p);  // the default answer is 204 with no body
  auto reqs = fm.requests_to("/v1/heartbeat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(reqs[0].body), p.to_json());
}

// A status error is raised before the body is looked at, so a non-JSON 403 body gives
// HttpStatusError with its code and not a BodyError.
TEST(MasterClient, ErrorStatusesRaiseWithTheStatusAndAreNotParsed) {
  FakeMaster fm;
  fm.queue_events({403, "not json at all", "text/plain"});
  fm.queue_heartbeat({500, "{}"});
  MasterClient client(fm.url(), "k");
  try {
    client.events(0, 200);
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 403);
  }
  try {
    client.heartbeat({});
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
  }
}

// A 200 reply that is not JSON, or that is JSON but an array and not an object, raises BodyError.
TEST(MasterClient, AReplyThatIsNotJsonIsABodyError) {
  FakeMaster fm;
  fm.queue_events({200, "<html>oops</html>", "text/html"});
  fm.queue_events({200, "[1,2]"});
  MasterClient client(fm.url(), "k");
  EXPECT_THROW(client.events(0, 200), BodyError);
  EXPECT_THROW(client.events(0, 200), BodyError);
}

TEST(MasterClient, NoServerIsATransportError) {
  int port;
  {
    // The FakeMaster is destroyed when this block ends, so nothing listens on its port and the
    // connection fails; 2.0 is the client's timeout in seconds.
    FakeMaster fm;
    port = fm.port();
  }
  MasterClient client("http://127.0.0.1:" + std::to_string(port), "k", 2.0);
  try {
    client.events(0, 0);
    FAIL();
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

TEST(MasterClient, AServerThatNeverAnswersFailsWithinTheTimeout) {
  // Listening but never accepting: the kernel completes the handshake and
  // the request then waits for an answer that never comes.
  testing::HeldPort hung(true);
  MasterClient client("http://127.0.0.1:" + std::to_string(hung.port()), "k", 1.0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(client.events(0, 0), TransportError);
  auto took = std::chrono::steady_clock::now() - t0;
  // Five seconds leaves ample room above the 1.0-second timeout while still catching a client that
  // waits without limit.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A master that answers every request at once with its headers and then
// trickles the body a byte at a time, quickly enough that no wait for data
// ever runs out. The body is a good reply, complete after about six seconds.
class TricklingServer {
 public:
  TricklingServer() {
    fd_ = testing::listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    // stop_ ends the trickle between bytes, so the destructor does not wait out a whole body.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    // A 22-byte reply padded with 40 spaces makes 62 bytes; at 100 ms per byte that takes about
    // 6.2 seconds.
    const std::string body = R"({"events":[],"head":7})" + std::string(40, ' ');
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int yes = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      // The whole head goes out at once; only the body is trickled.
      bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (size_t i = 0; open && !stop_ && i < body.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        open = ::send(c, &body[i], 1, MSG_NOSIGNAL) == 1;
      }
      ::close(c);
    }
  }
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(MasterClient, AReplyTrickledPastTheRequestDeadlineIsATransportError) {
  TricklingServer server;
  // Half a second: every byte comes well within it, the whole reply does not
  // come within three times it.
  MasterClient client(server.url(), "k", 0.5);
  EXPECT_THROW(client.events(0, 200), TransportError);
  // The heartbeat post is held to the same overall deadline as the event poll.
  EXPECT_THROW(client.heartbeat({}), TransportError);
}

TEST(MasterClient, ARefusedOversizedReplyIsATransportError) {
  FakeMaster fm;
  // The padding alone is MAX_REPLY_BYTES long, so the valid JSON reply exceeds the cap and is
  // refused as a transport failure, not parsed.
  std::string big =
      R"({"head":1,"events":[],"pad":")" + std::string(MasterClient::MAX_REPLY_BYTES, 'x') + "\"}";
  fm.queue_events({200, big});
  MasterClient client(fm.url(), "k");
  EXPECT_THROW(client.events(0, 0), TransportError);
}

class MasterClientTls : public ::testing::Test {
 protected:
  // The sandbox and the PKI are built once and shared by every test in the suite;
  // TearDownTestSuite deletes the sandbox.
  static void SetUpTestSuite() {
    box_ = new testing::Sandbox();
    pki_ = testing::make_test_pki(box_->path());
  }
  static void TearDownTestSuite() { delete box_; }
  static testing::Sandbox* box_;
  static testing::TestPki pki_;
};
testing::Sandbox* MasterClientTls::box_ = nullptr;
testing::TestPki MasterClientTls::pki_;

TEST_F(MasterClientTls, TrustedThroughTheCaFileItSucceeds) {
  FakeMaster fm(pki_.server_cert.string(), pki_.server_key.string());
  fm.queue_events({200, R"({"events":[],"head":3})"});
  // The fourth argument is the CA file; with the test CA trusted, the server's certificate
  // verifies and the reply's head comes through.
  MasterClient client(fm.url(), "k", 5.0, pki_.ca_cert.string());
  EXPECT_EQ(client.events(0, 0).head(), 3);
}

// Without the test CA, or with an expired certificate from that CA, the TLS handshake fails before
// any request is sent, so FakeMaster records none.
TEST_F(MasterClientTls, UntrustedOrExpiredCertificatesAreRefused) {
  {
    FakeMaster fm(pki_.server_cert.string(), pki_.server_key.string());
    MasterClient client(fm.url(), "k", 5.0);  // the system's authorities only
    EXPECT_THROW(client.events(0, 0), TransportError);
    EXPECT_TRUE(fm.requests().empty());
  }
  {
    FakeMaster fm(pki_.expired_cert.string(), pki_.server_key.string());
    MasterClient client(fm.url(), "k", 5.0, pki_.ca_cert.string());
    EXPECT_THROW(client.events(0, 0), TransportError);
    EXPECT_TRUE(fm.requests().empty());
  }
}

}  // namespace
}  // namespace corvane
