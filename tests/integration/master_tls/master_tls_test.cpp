// corvane-master behind the real Caddy, as managers deploy it: the shipped
// deploy/Caddyfile with its site address and upstream filled in for
// loopback, and Caddy's own local authority (`tls internal`) in place of a
// public one. The clients reach the master only through Caddy's HTTPS and
// trust that authority's root through their CA-file seam.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "caddy_process.h"
#include "common/curl_options.h"
#include "common/errors.h"
#include "held_port.h"
#include "master/master_client.h"
#include "master_process.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

std::string order_line(const std::string& key, const std::string& symbol) {
  return Json{{"type", "order_new"}, {"order_key", key}, {"symbol", symbol},    {"action", "BUY"},
              {"order_type", "LMT"}, {"quantity", 10},   {"limit_price", 99.5}, {"currency", "USD"}}
             .dump() +
         "\n";
}

// deploy/Caddyfile made fit for a test: admin API, the system trust store
// and the port-80 redirect server all off; the site on
// a loopback port with a certificate from Caddy's local authority; the
// upstream the master's port. Throws when the file no longer has the
// shape this relies on.
std::string test_caddyfile(int https_port, int master_port) {
  std::string text = slurp(source_dir() / "deploy" / "Caddyfile");
  auto replace_once = [&text](const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) {
      throw std::runtime_error("deploy/Caddyfile no longer contains \"" + from + "\"");
    }
    text.replace(at, from.size(), to);
  };
  replace_once("\n{\n",
               "\n{\n\tadmin off\n\tskip_install_trust\n"
               "\tauto_https disable_redirects\n");
  replace_once("master.example.com {", "https://127.0.0.1:" + std::to_string(https_port) +
                                           " {\n\tbind 127.0.0.1\n\ttls internal");
  replace_once("reverse_proxy 127.0.0.1:8750",
               "reverse_proxy 127.0.0.1:" + std::to_string(master_port));
  return text;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct HttpsAnswer {
  long status = 0;
  std::string headers;
  std::string body;
  std::string error;
};

// A GET over HTTPS with our clients' transfer options. MasterClient asks for
// no long polls, so a held request is made here.
HttpsAnswer https_get(const std::string& url, const std::filesystem::path& ca_file,
                      const std::string& key, double timeout) {
  HttpsAnswer a;
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_transfer_options(c.get(), timeout, ca_file.string(), errbuf);
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, ("X-API-Key: " + key).c_str()));
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &a.headers);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) {
    a.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return a;
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

// A master with one client, served on loopback, and Caddy in front of it
// with a certificate from its local authority.
class MasterBehindCaddy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::filesystem::path> caddy = find_caddy();
    if (!caddy) GTEST_SKIP() << "Caddy is not installed (scripts/install-deps installs it)";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    db_ = box_ / "master.db";
    CommandResult added = run_master(db_, {"add-client", "carol"});
    ASSERT_EQ(added.status, 0) << added.err;
    key_ = added.out.substr(0, added.out.find('\n'));
    ASSERT_EQ(run_master(db_, {"account", "--netliq", "50000", "--currency", "USD"}).status, 0);
    master_ = std::make_unique<ServeProcess>(db_, box_.path());

    HeldPort port;
    int https_port = port.port();
    auto caddyfile = box_ / "Caddyfile";
    std::ofstream(caddyfile) << test_caddyfile(https_port, master_->port());
    port.release();
    caddy_ = std::make_unique<CaddyProcess>(*caddy, caddyfile, box_ / "caddy");
    url_ = "https://127.0.0.1:" + std::to_string(https_port);
    // Caddy makes its authority first, then the site's certificate.
    bool ready = wait_for([&] {
      if (!caddy_->running()) return true;  // said why in its log
      return std::filesystem::exists(caddy_->root_certificate()) &&
             https_get(url_ + "/healthz", caddy_->root_certificate(), "", 5.0).status == 200;
    });
    ready = ready && caddy_->running();
    ASSERT_TRUE(ready) << "Caddy did not serve the master:\n" << caddy_->log();
  }

  std::string root() const { return caddy_->root_certificate().string(); }

  Sandbox box_;
  std::filesystem::path db_;
  std::string key_;
  std::unique_ptr<ServeProcess> master_;
  std::unique_ptr<CaddyProcess> caddy_;
  std::string url_;
};

TEST_F(MasterBehindCaddy, EventsAndRefusalsPassThrough) {
  ASSERT_EQ(run_master(db_, {"publish"}, order_line("T1", "SPY") + order_line("T2", "QQQ")).out,
            "1\n2\n");
  MasterClient client(url_, key_, 5.0, root());
  client.set_account("DU7654321");
  EventsResponse r = client.events(0, 200);
  ASSERT_EQ(r.events().size(), 2u);
  EXPECT_EQ(r.events()[0].str("symbol"), "SPY");
  EXPECT_EQ(r.events()[1].seq(), 2);
  EXPECT_EQ(r.head(), 2);
  EXPECT_EQ(MasterInfo::from_json(r.master()).netliq, 50000.0);
  EXPECT_FALSE(ManagerControl::from_json(r.control()).paused);

  // The master's refusals reach the client as they were sent.
  MasterClient stranger(url_, "cv_not_a_key", 5.0, root());
  try {
    stranger.events(0, 200);
    ADD_FAILURE() << "an unknown key was served";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  // Without the local authority the certificate is refused: the client
  // really checks it.
  MasterClient untrusting(url_, key_, 5.0);
  EXPECT_THROW(untrusting.events(0, 200), TransportError);
}

TEST_F(MasterBehindCaddy, AHeldPollIsAnsweredThroughCaddyWhenAnEventIsPublished) {
  ASSERT_EQ(run_master(db_, {"publish"}, order_line("T1", "SPY")).out, "1\n");
  std::atomic<bool> answered{false};
  HttpsAnswer held;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  std::thread poll([&] {
    held = https_get(url_ + "/v1/events?after=1&limit=200&wait=20", root(), key_, 30.0);
    took = std::chrono::steady_clock::now() - started;
    answered = true;
  });
  // Nothing new: the master holds the request, and Caddy waits with it.
  std::this_thread::sleep_for(1500ms);
  bool held_until_publish = !answered;
  CommandResult published = run_master(db_, {"publish"}, order_line("T2", "IWM"));
  poll.join();
  EXPECT_TRUE(held_until_publish) << "answered before anything was published: " << held.body;
  ASSERT_EQ(published.out, "2\n") << published.err;
  ASSERT_EQ(held.status, 200) << held.error << held.body;
  EXPECT_LT(took, 15s) << "the poll waited out its 20 s instead of being woken";
  // Over HTTP/2 header names arrive in lower case.
  std::string headers = held.headers;
  for (char& ch : headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(headers.find("\nx-master-wait: 30\r"), std::string::npos) << held.headers;
  Json body = Json::parse(held.body);
  ASSERT_EQ(body["events"].size(), 1u) << held.body;
  EXPECT_EQ(body["events"][0]["seq"], 2);
  EXPECT_EQ(body["events"][0]["symbol"], "IWM");
}

TEST_F(MasterBehindCaddy, AHeartbeatReachesTheMaster) {
  MasterClient client(url_, key_, 5.0, root());
  client.set_account("DU7654321");
  HeartbeatPayload hb;
  hb.account = "DU7654321";
  hb.netliq = 20500.25;
  hb.currency = "USD";
  hb.version = "test";
  hb.status = "running";
  hb.last_seq = 0;
  hb.issues.push_back(Issue{7.0, "error", "Order for SPY rejected"});
  client.heartbeat(hb);

  Json clients = Json::parse(run_master(db_, {"clients", "--json"}).out);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["account"], "DU7654321");
  EXPECT_EQ(clients[0]["netliq"], 20500.25);
  EXPECT_EQ(clients[0]["status"], "running");
  Json alerts = Json::parse(run_master(db_, {"alerts", "--json"}).out);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["client"], "carol");
  EXPECT_EQ(alerts[0]["text"], "Order for SPY rejected");
}

}  // namespace
}  // namespace corvane::testing
