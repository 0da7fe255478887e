// The load side of the server benchmark: simulated clients, each one
// keep-alive connection with its own API key and account, written as
// Boost.Asio coroutines so ten thousand of them run on one thread.
#pragma once

// Boost 1.74's coroutine support uses std::exchange without including
// <utility>, so it must come first; the sorting of includes would move it.
// clang-format off
#include <utility>
// clang-format on
#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Who a simulated client is: the key the master gave it and the broker
// account it trades in.
struct Identity {
  std::string key;
  std::string account;
};

// Latencies in milliseconds.
class Samples {
 public:
  void add(Clock::duration d) {
    ms_.push_back(static_cast<float>(std::chrono::duration<double, std::milli>(d).count()));
  }
  [[nodiscard]] size_t size() const { return ms_.size(); }
  // "min W ms  p50 X ms  p99 Y ms  max Z ms  (n=N)" (sorts the samples).
  std::string summary();
  // The p-th fraction (0.5, 0.99, 1.0) in milliseconds; 0 when empty.
  double at(double p);

 private:
  std::vector<float> ms_;
  bool sorted_ = false;
};

// Failures by kind ("time-out", "HTTP 503", "read: Connection reset...").
class Errors {
 public:
  void add(const std::string& kind) { ++count_[kind]; }
  [[nodiscard]] int64_t total() const;
  // "none", or "N (kind: n, kind: n)".
  [[nodiscard]] std::string summary() const;

 private:
  std::map<std::string, int64_t> count_;
};

// An answer, or why there was none.
struct Answer {
  int status = 0;
  bool master_wait = false;  // X-Master-Wait was sent
  std::string body;
  std::string error;  // empty when an answer arrived
};

// One keep-alive connection to the master. A failed exchange closes it;
// the next one connects again. All clients share one io_context run by one
// thread, so nothing here is locked.
class SimClient {
 public:
  SimClient(asio::io_context& ioc, tcp::endpoint server, Identity id)
      : stream_(ioc.get_executor()), server_(server), id_(std::move(id)) {}

  [[nodiscard]] const Identity& id() const { return id_; }
  [[nodiscard]] asio::any_io_executor executor() { return stream_.get_executor(); }

  // Sends the request (connecting first when needed); false with `error`
  // set when that failed.
  asio::awaitable<bool> send(http::request<http::string_body>& req, std::chrono::seconds timeout,
                             std::string& error);
  // Reads the answer to the request just sent.
  asio::awaitable<Answer> receive(std::chrono::seconds timeout);
  // send() then receive().
  asio::awaitable<Answer> ask(http::request<http::string_body> req, std::chrono::seconds timeout);
  void close();

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  tcp::endpoint server_;
  Identity id_;
  bool open_ = false;
};

// GET /v1/events?after=AFTER&limit=200[&wait=WAIT] with the client's key
// and account, as the client library sends it.
http::request<http::string_body> events_request(const Identity& id, int64_t after, int wait);
// POST /v1/heartbeat with the figures a running client reports.
http::request<http::string_body> heartbeat_request(const Identity& id, int64_t last_seq);

// Sleeps until `when` on the calling coroutine's executor.
asio::awaitable<void> sleep_until(Clock::time_point when);

}  // namespace corvane::bench
