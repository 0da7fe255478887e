/*
 * Carries out the simulated clients' HTTP exchanges and keeps their tallies. A SimClient connects
 * only inside send, then keeps the connection for later exchanges. It closes the connection on any
 * failure, or when an answer does not allow keep-alive, so the next send connects again. Samples
 * sorts only on the first percentile query and remembers that it has done so. Errors adds up its
 * counts per kind, and the request builders set the headers every master request carries.
 */
#include "load.h"

#include <algorithm>
#include <cstdio>

namespace corvane::bench {

using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

// The index is min(n-1, floor(p*n)). With n=200, p=0.99 gives index 198, and p=1.0 gives 199, the
// maximum.
double Samples::at(double p) {
  if (ms_.empty()) return 0;
  if (!sorted_) std::sort(ms_.begin(), ms_.end());
  sorted_ = true;
  size_t i = std::min(ms_.size() - 1, static_cast<size_t>(p * static_cast<double>(ms_.size())));
  return ms_[i];
}

std::string Samples::summary() {
  if (ms_.empty()) return "no samples";
  // snprintf cuts the text short rather than overrun the 160 bytes.
  char text[160];
  std::snprintf(text, sizeof text, "min %.2f ms  p50 %.2f ms  p99 %.2f ms  max %.1f ms  (n=%zu)",
                at(0.0), at(0.5), at(0.99), at(1.0), ms_.size());
  return text;
}

int64_t Errors::total() const {
  int64_t n = 0;
  for (const auto& [kind, count] : count_) n += count;
  return n;
}

std::string Errors::summary() const {
  if (count_.empty()) return "none";
  std::string text = std::to_string(total()) + " (";
  bool first = true;
  for (const auto& [kind, count] : count_) {
    // std::map walks the kinds in sorted order, so the summary is printed in the same order every
    // time.
    text += (first ? "" : ", ") + kind + ": " + std::to_string(count);
    first = false;
  }
  return text + ")";
}

void SimClient::close() {
  // Errors from close are ignored. The buffer is cleared so leftover bytes from the old connection
  // are never parsed as the next answer.
  error_code ignored;
  stream_.socket().close(ignored);
  buffer_.clear();
  open_ = false;
}

awaitable<bool> SimClient::send(http::request<http::string_body>& req, std::chrono::seconds timeout,
                                std::string& error) {
  error_code ec;
  if (!open_) {
    // Connecting has its own 10 s deadline, separate from the exchange's timeout.
    stream_.expires_after(std::chrono::seconds(10));
    co_await stream_.async_connect(server_, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      error = "connect: " + ec.message();
      close();
      co_return false;
    }
    // Disabling Nagle sends small requests at once. An error from this option lands in ec but is
    // not checked.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    open_ = true;
  }
  // Every step resets the stream's deadline. When it passes, the operation fails with
  // beast::error::timeout.
  stream_.expires_after(timeout);
  co_await http::async_write(stream_, req, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    error = "write: " + ec.message();
    close();
    co_return false;
  }
  co_return true;
}

awaitable<Answer> SimClient::receive(std::chrono::seconds timeout) {
  Answer a;
  http::response_parser<http::string_body> parser;
  // A body over 4 MiB makes the read fail.
  parser.body_limit(4 * 1024 * 1024);
  error_code ec;
  stream_.expires_after(timeout);
  co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    // Time-outs all get one fixed kind, so Errors counts them together.
    a.error = ec == beast::error::timeout ? std::string("time-out") : "read: " + ec.message();
    close();
    co_return a;
  }
  auto& res = parser.get();
  a.status = static_cast<int>(res.result_int());
  a.master_wait = res.find("X-Master-Wait") != res.end();
  a.body = std::move(res.body());
  // When the server will not keep the connection, it is closed now so the next send connects
  // again.
  if (!res.keep_alive()) close();
  co_return a;
}

awaitable<Answer> SimClient::ask(http::request<http::string_body> req,
                                 std::chrono::seconds timeout) {
  std::string error;
  bool sent = co_await send(req, timeout, error);
  // Status 0 with the send's error marks an answer that never came.
  if (!sent) co_return Answer{0, false, {}, error};
  Answer a = co_await receive(timeout);
  co_return a;
}

namespace {

http::request<http::string_body> base_request(http::verb verb, const std::string& target,
                                              const Identity& id) {
  // 11 means HTTP/1.1.
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::accept, "application/json");
  req.set("X-API-Key", id.key);
  req.set("X-Account", id.account);
  req.keep_alive(true);
  return req;
}

}  // namespace

http::request<http::string_body> events_request(const Identity& id, int64_t after, int wait) {
  std::string target = "/v1/events?after=" + std::to_string(after) + "&limit=200";
  // wait is added only when positive. after=42, wait=25 gives
  // "/v1/events?after=42&limit=200&wait=25".
  if (wait > 0) target += "&wait=" + std::to_string(wait);
  return base_request(http::verb::get, target, id);
}

http::request<http::string_body> heartbeat_request(const Identity& id, int64_t last_seq) {
  auto req = base_request(http::verb::post, "/v1/heartbeat", id);
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"account":")" + id.account +
               R"(","netliq":100000.0,"currency":"USD","version":"0.1.28","status":"running",)"
               R"("last_seq":)" +
               std::to_string(last_seq) + R"(,"issues":[]})";
  // prepare_payload sets Content-Length from the body.
  req.prepare_payload();
  return req;
}

awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  error_code ec;
  // The error is captured, not thrown, so a cancelled timer just ends the sleep. A time already
  // past completes at once.
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

}  // namespace corvane::bench
