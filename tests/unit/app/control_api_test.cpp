/*
 * Tests the control server in two ways: the access guard and redirect helper as plain functions,
 * and the whole server over HTTP on a loopback port. ControlApiTest builds a page folder, a
 * Controller made with dry_run true, and the app. It binds the app to a free port and serves on
 * its own thread, collecting log lines and opened URLs under a mutex, since the server thread
 * writes them. Requests go through httplib's client, or byte for byte through RawConnection when a
 * request httplib never sends is needed. Several tests also check that the token never appears in
 * a reason or log line.
 */
#include "app/control_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/access_guard.h"
#include "app/controller.h"
#include "common/atomic_file.h"
#include "loopback.h"
#include "sandbox.h"

namespace corvane {
namespace {

using testing::Sandbox;

// The secret every request must carry, either as the hand-over query ?t= or in the cv_t cookie.
const std::string TOKEN = "AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";
const std::string COOKIE = "cv_t=" + TOKEN;

TEST(AccessGuard, DecidesInOrderHostTokenCookieHeader) {
  using Kind = Verdict::Kind;
  struct Case {
    const char* name;
    RequestView request;
    Kind expected;
  };
  // Builds a request to /api/state. `t` is the token from the query and `xc` the X-Corvane header
  // value; both are absent unless given.
  auto req = [](std::string method, std::string host, std::vector<std::string> cookies,
                std::optional<std::string> t = std::nullopt,
                std::optional<std::string> xc = std::nullopt) {
    return RequestView{std::move(method), "/api/state",       std::move(host),
                       std::move(t),      std::move(cookies), std::move(xc)};
  };
  const Case cases[] = {
      {"localhost with port", req("GET", "localhost:1234", {COOKIE}), Kind::pass},
      {"loopback address", req("GET", "127.0.0.1", {COOKIE}), Kind::pass},
      {"capital letters", req("GET", "LOCALHOST", {COOKIE}), Kind::forbidden},
      {"trailing dot", req("GET", "localhost.", {COOKIE}), Kind::forbidden},
      {"other site", req("GET", "evil.example", {COOKIE}), Kind::forbidden},
      {"empty host", req("GET", "", {COOKIE}), Kind::forbidden},
      {"ipv6 loopback", req("GET", "[::1]:80", {COOKIE}), Kind::forbidden},
      {"host before token", req("GET", "evil.example", {}, TOKEN), Kind::forbidden},
      {"hand-over", req("POST", "localhost", {}, TOKEN), Kind::hand_over},
      {"wrong token, no cookie", req("GET", "localhost", {}, "nope"), Kind::forbidden},
      {"wrong token, good cookie", req("GET", "localhost", {COOKIE}, "nope"), Kind::pass},
      {"no cookie", req("GET", "localhost", {}), Kind::forbidden},
      {"cookie among others", req("GET", "localhost", {"a=1; cv_t=" + TOKEN + "; b=2"}),
       Kind::pass},
      {"cookie prefix only", req("GET", "localhost", {"cv_t=" + TOKEN.substr(0, 31)}),
       Kind::forbidden},
      {"other cookie name", req("GET", "localhost", {"xcv_t=" + TOKEN}), Kind::forbidden},
      {"post without header", req("POST", "localhost", {COOKIE}), Kind::forbidden},
      {"post with header 2", req("POST", "localhost", {COOKIE}, std::nullopt, "2"),
       Kind::forbidden},
      {"post with header 1", req("POST", "localhost", {COOKIE}, std::nullopt, "1"), Kind::pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = check_access(c.request, TOKEN);
    EXPECT_EQ(v.kind, c.expected);
    // No verdict's reason may quote the token, whatever the case.
    EXPECT_EQ(v.reason.find(TOKEN), std::string::npos);
  }
}

TEST(AccessGuard, RedirectStaysOnThisServer) {
  struct Case {
    const char* path;
    const char* location;
  };
  // A path starting with two slashes or with slash-backslash would name another host, so it is cut
  // to one slash. Spaces and CR LF are percent-encoded, so the Location stays a single header
  // line.
  const Case cases[] = {
      {"/", "/"},
      {"/api/state", "/api/state"},
      {"//evil.example/x", "/evil.example/x"},
      {"/\\evil.example", "/evil.example"},
      {"/a b\r\nSet-Cookie: x", "/a%20b%0D%0ASet-Cookie:%20x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(same_server_location(c.path), c.location);
  }
}

class ControlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The symlink in fonts leads outside web, and secret.txt lies in web but outside fonts, so the
    // serving test can check that both are refused.
    std::filesystem::create_directories(web / "fonts" / "sub");
    write_file_atomic(web / "index.html", "<html>page</html>");
    write_file_atomic(web / "icon.png", "PNG");
    write_file_atomic(web / "secret.txt", "secret");
    write_file_atomic(box / "outside.txt", "outside");
    write_file_atomic(web / "fonts" / "a.ttf", "font");
    write_file_atomic(web / "fonts" / "sub" / "b.woff2", "font2");
    std::filesystem::create_symlink(box / "outside.txt", web / "fonts" / "link.ttf");

    // Settings live in box/conf; FailuresInsideAnOperationAre500 blocks the save there with a
    // folder.
    ctl = std::make_unique<Controller>(box / "conf", /*dry_run=*/true);
    AppOptions o;
    o.web_dir = web;
    // Both hooks run on the server thread, hence the lock; tests read log and opened under the
    // same mutex.
    o.log = [this](const std::string& line) {
      std::scoped_lock lock(mu);
      log.push_back(line);
    };
    o.open_url = [this](const std::string& url) {
      std::scoped_lock lock(mu);
      opened.push_back(url);
    };
    server = create_app(*ctl, TOKEN, o);
    // Binding to port 0 picks a free port before the thread starts, so the test body can connect
    // at once.
    port = bind_local(*server, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
  }
  void TearDown() override {
    // stop makes listen_after_bind return, so the join ends.
    server->stop();
    thread.join();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    // Paths go out exactly as written, so encoded dot segments reach the server undecoded.
    c.set_url_encode(false);
    return c;
  }
  httplib::Headers with_cookie(httplib::Headers extra = {}) const {
    extra.emplace("Cookie", COOKIE);
    return extra;
  }
  // With an explicit header set only those headers go, so passing {} sends no cookie.
  httplib::Result get(const std::string& path, httplib::Headers h) { return client().Get(path, h); }
  httplib::Result get(const std::string& path) { return get(path, with_cookie()); }
  httplib::Result post(const std::string& path, const std::string& body = "") {
    // Every POST carries the cookie and the X-Corvane: 1 the guard requires of it.
    return client().Post(path, with_cookie({{"X-Corvane", "1"}}), body, "text/plain");
  }
  static Json json(const httplib::Result& r) { return Json::parse(r->body); }

  Sandbox box;
  std::filesystem::path web = box / "web";
  std::unique_ptr<Controller> ctl;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> log, opened;
};

TEST_F(ControlApiTest, HostHeaderDecidesBeforeAnythingElse) {
  struct Case {
    const char* host;
    int status;
  };
  // The host cases of the guard table again, now seen as statuses: 403 for each refused host.
  const Case cases[] = {{"localhost:1234", 200}, {"127.0.0.1", 200},    {"LOCALHOST", 403},
                        {"localhost.", 403},     {"evil.example", 403}, {"", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = get("/api/state", with_cookie({{"Host", c.host}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  std::scoped_lock lock(mu);
  ASSERT_FALSE(log.empty());
  // The last refusal must be logged with its reason, and no log line may hold the token.
  EXPECT_NE(log.back().find("host not allowed"), std::string::npos);
  for (const auto& line : log) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
}

TEST_F(ControlApiTest, TokenHandOverSetsTheCookieAndRedirectsWithoutActing) {
  auto r = get("/?t=" + TOKEN, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  // The hand-over sets the cookie and redirects to the same path without the query.
  EXPECT_EQ(r->get_header_value("Set-Cookie"), COOKIE + "; Path=/; HttpOnly; SameSite=Strict");

  EXPECT_EQ(get("/api/state?t=" + TOKEN, {})->get_header_value("Location"), "/api/state");
  // The doubled slash is cut to one, as same_server_location does.
  EXPECT_EQ(get("//evil.example/?t=" + TOKEN, {})->get_header_value("Location"), "/evil.example/");
  EXPECT_EQ(get("/?t=wrong", {})->status, 403);

  ctl->update(Json{{"api_key", "k"}, {"master_url", "http://127.0.0.1:1"}});
  // A hand-over POST to start only redirects: the controller stays stopped even with a key and
  // master set.
  auto p = client().Post("/api/start?t=" + TOKEN, {{"X-Corvane", "1"}}, "", "text/plain");
  EXPECT_EQ(p->status, 302);
  EXPECT_FALSE(ctl->running());
}

TEST_F(ControlApiTest, CookieAndHeaderAreRequired) {
  // Without the cookie even an unknown path is 403, so the guard answers before routing can say
  // 404.
  EXPECT_EQ(get("/api/state", {})->status, 403);
  EXPECT_EQ(get("/no/such/path", {})->status, 403);
  EXPECT_EQ(get("/no/such/path")->status, 404);
  auto c = client();
  EXPECT_EQ(c.Post("/api/pause", with_cookie(), "", "text/plain")->status, 403);
  EXPECT_EQ(c.Post("/api/pause", with_cookie({{"X-Corvane", "2"}}), "", "text/plain")->status, 403);
  EXPECT_EQ(c.Post("/api/pause", with_cookie({{"X-Corvane", "1"}}), "", "text/plain")->status, 200);
}

TEST_F(ControlApiTest, WrongMethodOnAKnownPathIs405) {
  // A known path with the wrong method is 405, while a trailing slash makes it an unknown path and
  // so 404.
  EXPECT_EQ(get("/api/start")->status, 405);
  EXPECT_EQ(post("/api/state")->status, 405);
  EXPECT_EQ(client().Delete("/api/settings", with_cookie())->status, 405);
  EXPECT_EQ(get("/api/state/")->status, 404);
}

TEST_F(ControlApiTest, ServesThePageFilesWithTheirTypes) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  };
  // Besides the page at /, only files inside fonts are served. Dot segments, encoded or not, a
  // backslash, an encoded absolute path and a symlink leading out all give 404, and so does
  // /index.html itself.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<html>page</html>"},
      {"/icon.png", 200, "image/png", "PNG"},
      {"/fonts/a.ttf", 200, "font/ttf", "font"},
      {"/fonts/sub/b.woff2", 200, "font/woff2", "font2"},
      {"/fonts/missing.ttf", 404, nullptr, nullptr},
      {"/fonts/", 404, nullptr, nullptr},
      {"/fonts/../index.html", 404, nullptr, nullptr},
      {"/fonts/../secret.txt", 404, nullptr, nullptr},
      {"/fonts/%2e%2e/secret.txt", 404, nullptr, nullptr},
      {"/fonts/..%2fsecret.txt", 404, nullptr, nullptr},
      {"/fonts/%2E%2E%2F%2E%2E%2Foutside.txt", 404, nullptr, nullptr},
      {"/fonts/sub/../../secret.txt", 404, nullptr, nullptr},
      {"/fonts/..%5csecret.txt", 404, nullptr, nullptr},
      {"/fonts/%2Fetc%2Fpasswd", 404, nullptr, nullptr},
      {"/fonts/link.ttf", 404, nullptr, nullptr},
      {"/index.html", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.type != nullptr) {
      EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
      EXPECT_EQ(r->body, c.body);
    } else {
      // A refused file's content must not leak into the error body.
      EXPECT_EQ(r->body.find("secret"), std::string::npos);
      EXPECT_EQ(r->body.find("outside"), std::string::npos);
    }
  }
}

TEST_F(ControlApiTest, EveryAnswerForbidsFramingAndCaching) {
  // One answer of each kind: page, hand-over, guard refusal, 404, 405 and 400.
  std::vector<httplib::Result> answers;
  answers.push_back(get("/"));
  answers.push_back(get("/?t=" + TOKEN, {}));
  answers.push_back(get("/api/state", {}));
  answers.push_back(get("/nowhere"));
  answers.push_back(get("/api/start"));
  answers.push_back(post("/api/settings", "null"));
  for (const auto& r : answers) {
    ASSERT_TRUE(r);
    SCOPED_TRACE(r->status);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
}

TEST_F(ControlApiTest, SettingsBodiesMustBeJsonObjects) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* error;  // nullptr: not looked at
  };
  // Any body other than a JSON object is 400, and an error reply is an object holding just the
  // error field.
  const Case cases[] = {
      {"null", "/api/settings", "null", 400, nullptr},
      {"not JSON", "/api/settings", "mode=live", 400, nullptr},
      {"a list", "/api/settings", "[1,2]", 400, nullptr},
      {"empty body", "/api/settings", "", 400, nullptr},
      {"bad mode", "/api/settings", R"({"mode":"demo"})", 400, "Mode must be paper or live"},
      {"accepted", "/api/settings", R"({"zoom":1.5,"api_key":"key-77"})", 200, nullptr},
      {"test body a string", "/api/test_master", R"("x")", 400, nullptr},
      {"test without address", "/api/test_master", "{}", 400,
       "Master URL must look like https://master.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    if (c.status == 200) {
      EXPECT_EQ(json(r), (Json{{"ok", true}}));
    } else {
      EXPECT_EQ(json(r).size(), 1u);
    }
    if (c.error != nullptr) {
      EXPECT_EQ(json(r)["error"], c.error);
    }
  }
  EXPECT_EQ(ctl->current_settings().zoom, 1.5);
  // The stored key comes back masked: eight stars, then only its last four characters.
  EXPECT_EQ(json(get("/api/state"))["settings"]["api_key"], "********y-77");
}

TEST_F(ControlApiTest, ActionsAnswerOkAndRefusalsCarryTheMessage) {
  EXPECT_EQ(json(post("/api/pause")), (Json{{"ok", true}}));
  EXPECT_EQ(json(post("/api/stop")), (Json{{"ok", true}}));
  EXPECT_EQ(json(post("/api/update/check")), (Json{{"ok", true}}));
  EXPECT_EQ(json(post("/api/update/install")), (Json{{"ok", true}}));

  auto start = post("/api/start");
  EXPECT_EQ(start->status, 400);
  EXPECT_EQ(json(start), (Json{{"error", "API key is required"}}));

  // A multiplier of 0 is stored without complaint, but starting the demo refuses it.
  ctl->update(Json{{"multiplier", 0}});
  auto demo = post("/api/demo/start");
  EXPECT_EQ(demo->status, 400);
  EXPECT_EQ(json(demo)["error"], "Multiplier must be between 0 and 10");

  ctl->update(Json{{"multiplier", 1}});
  EXPECT_EQ(post("/api/demo/start")->status, 200);
  EXPECT_EQ(json(get("/api/state"))["demo"], true);
  // While it runs, a live value out of range would reach it at once.
  auto live = post("/api/settings", R"({"multiplier": 15})");
  EXPECT_EQ(live->status, 400);
  EXPECT_EQ(json(live), (Json{{"error", "Multiplier must be between 0 and 10"}}));
  // The refused value is not stored, so the multiplier stays 1.
  EXPECT_EQ(ctl->current_settings().multiplier, 1.0);
  EXPECT_EQ(post("/api/stop")->status, 200);
  EXPECT_EQ(json(get("/api/state"))["status"], "idle");

  EXPECT_EQ(post("/api/open_site")->status, 200);
  std::scoped_lock lock(mu);
  EXPECT_EQ(opened, (std::vector<std::string>{SITE_URL}));
}

TEST_F(ControlApiTest, FailuresInsideAnOperationAre500) {
  // A folder where config.json should be: the save fails.
  std::filesystem::create_directories(box / "conf" / "config.json");
  auto r = post("/api/settings", R"({"host":"h"})");
  // The failed save answers 500, and the log names the route.
  EXPECT_EQ(r->status, 500);
  std::scoped_lock lock(mu);
  EXPECT_NE(log.back().find("/api/settings failed"), std::string::npos);
}

// One connection to the server, spoken to byte for byte: what a client such
// as curl sends, which httplib's own client never does. The connection stays
// open in both directions, as a keep-alive client leaves it.
class RawConnection {
 public:
  struct Answer {
    int status = 0;
    std::string head;
    Json body;  // null when the body is not JSON
    std::string content_type;
  };

  explicit RawConnection(int port) {
    // A server that never answers fails the test instead of hanging it.
    fd_ = testing::connect_loopback(port, 30);
    EXPECT_NE(fd_, -1);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // MSG_NOSIGNAL turns a closed peer into a failed check instead of a SIGPIPE ending the test.
  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next answer; status 0 when none came.
  Answer receive() {
    Answer a;
    size_t end;
    // Reads until a blank line ends the head; a closed connection returns status 0.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return a;
    }
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // The three digits after the first space of the status line, e.g. 200 from "HTTP/1.1 200 OK".
    a.status = std::stoi(a.head.substr(a.head.find(' ') + 1, 3));
    a.content_type = header(a.head, "Content-Type");
    // The leading "0" makes a missing Content-Length read as 0, while "12" still reads as 12.
    size_t length = std::stoul("0" + header(a.head, "Content-Length"));
    while (buf_.size() < length) {
      if (!fill()) return a;
    }
    // Only Content-Length bytes are taken; anything after them stays for the next receive on this
    // kept-alive connection.
    a.body = Json::parse(buf_.substr(0, length), nullptr, /*allow_exceptions=*/false);
    if (a.body.is_discarded()) a.body = nullptr;
    buf_.erase(0, length);
    return a;
  }

 private:
  static std::string header(const std::string& head, const std::string& name) {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the CR LF, the name, the colon and the space: the name's length plus four.
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  bool fill() {
    char chunk[4096];
    // 0 means the peer closed and a negative value an error; both end reading.
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// A request with the cookie and X-Corvane, `extra` header lines and body.
std::string raw_request(const std::string& method, const std::string& path,
                        const std::string& extra = "", const std::string& body = "") {
  // No Content-Length is added, so a body is read only when `extra` frames it, for example as
  // chunked.
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + COOKIE +
         "\r\nX-Corvane: 1\r\n" + extra + "\r\n" + body;
}

TEST_F(ControlApiTest, APostWithoutLengthHasAnEmptyBody) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    Json body;
  };
  // Without Content-Length a POST is routed with an empty body: the action works, and settings
  // refuse the empty body as not JSON.
  const Case cases[] = {
      {"an action", raw_request("POST", "/api/pause"), 200, Json{{"ok", true}}},
      {"settings", raw_request("POST", "/api/settings"), 400,
       Json{{"error", "The request body is not JSON"}}},
      {"a GET route", raw_request("POST", "/api/state"), 405,
       Json{{"error", "Method not allowed"}}},
      {"no route", raw_request("POST", "/api/nothing"), 404, Json{{"error", "Not found"}}},
      {"a chunked body",
       raw_request("POST", "/api/settings", "Transfer-Encoding: chunked\r\n",
                   "d\r\n{\"zoom\":1.25}\r\n0\r\n\r\n"),
       200, Json{{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port);
    conn.send(c.request);
    auto a = conn.receive();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // The chunk of size d (13 bytes) is {"zoom":1.25}, so the decoded body did reach the settings.
  EXPECT_EQ(ctl->current_settings().zoom, 1.25);
}

TEST_F(ControlApiTest, ErrorsOfTheGuardAndTheLibraryAreJsonToo) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Refusals from the guard, from routing and from the HTTP library's own parsing all answer in
  // the same one-field JSON shape; zz is not a hex chunk size.
  const Case cases[] = {
      {"no cookie", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
      {"no route", raw_request("GET", "/nowhere"), 404},
      {"wrong method", raw_request("DELETE", "/api/state"), 405},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"a broken chunk",
       raw_request("POST", "/api/settings", "Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port);
    conn.send(c.request);
    auto a = conn.receive();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json");
    ASSERT_TRUE(a.body.is_object()) << a.head;
    ASSERT_EQ(a.body.size(), 1u);
    EXPECT_TRUE(a.body["error"].is_string());
  }
}

TEST_F(ControlApiTest, LargeBodiesAreRefused) {
  // The padding alone is MAX_BODY_BYTES long, so the whole body is over the limit.
  std::string big = R"({"sidebar":")" + std::string(MAX_BODY_BYTES, 'x') + R"("})";
  auto r = post("/api/settings", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(json(r), (Json{{"error", "The request is too large"}}));
  // A refused body changes nothing.
  EXPECT_EQ(ctl->current_settings().sidebar, "");
}

}  // namespace
}  // namespace corvane
