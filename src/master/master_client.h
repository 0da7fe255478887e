// MasterClient speaks the master protocol over HTTP(S) with libcurl.
//
// One client keeps one curl handle, so connections to the master are reused.
// It is used by one thread at a time (the engine thread, or the request
// thread of a key test). Certificates are always verified; `ca_file` only
// adds the authority to trust (tests use a throw-away one).
//
// News: while the master's events replies carry X-Master-Wait (a master
// that holds requests), and a news handler is set, a watcher thread of the
// client's own, on a connection of its own, holds
// GET /v1/events?after=N&limit=0&wait=25 with the engine's last sequence
// number N and calls the handler when the head passes N. It never calls
// events() or heartbeat(): those stay the engine thread's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "master/master_feed.h"

namespace corvane {

class MasterClient : public MasterFeed {
 public:
  // Replies larger than this are refused: no honest events reply comes near it.
  static constexpr size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

  // `timeout` bounds the connect and each wait for data; a whole request,
  // reply included, is given three times as long.
  MasterClient(const std::string& base_url, const std::string& api_key, double timeout = 5.0,
               std::string ca_file = "");
  ~MasterClient() override;
  MasterClient(const MasterClient&) = delete;
  MasterClient& operator=(const MasterClient&) = delete;

  // Throws HttpStatusError (status >= 400, body not parsed), TransportError
  // (no connection, broken connection, time-out, a reply still unfinished
  // at the request's deadline, refused certificate) or
  // BodyError (reply not a JSON object).
  EventsResponse events(int64_t after, int64_t limit) override;
  // Throws HttpStatusError or TransportError; the reply body is ignored.
  void heartbeat(const HeartbeatPayload& payload) override;
  // Every later request carries X-Account with this value (possibly empty).
  void set_account(const std::string& account) override;
  void set_news_handler(std::function<void()> wake) override;
  void watch_after(int64_t last_seq) override;

  // Seconds a watcher request asks the master to hold it.
  static constexpr int NEWS_WAIT_SECONDS = 25;
  // The longest pause after failed watcher requests (1, 2, 4 ... seconds).
  static constexpr double MAX_NEWS_BACKOFF = 30.0;
  // Whether the last events reply said the master holds requests.
  [[nodiscard]] bool master_holds() const { return holds_.load(); }

  [[nodiscard]] const std::string& base_url() const { return base_url_; }

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  Reply request(const std::string& method, const std::string& path, const std::string* body);
  // One request on `handle`; `hold_seconds` > 0 allows the master that
  // long without sending anything. Sets `holds` from X-Master-Wait.
  Reply perform(void* handle, const std::string& method, const std::string& path,
                const std::string* body, int hold_seconds, bool* holds);
  void _watch();
  // Waits on the watcher's condition; false once the client is closing.
  bool _pause(double seconds);

  std::string base_url_;
  std::string api_key_;
  double timeout_;
  std::string ca_file_;
  void* curl_;

  // Shared with the watcher thread.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> account_;  // guarded by mu_
  std::function<void()> wake_;
  std::atomic<bool> holds_{false};
  std::atomic<int64_t> after_{-1};
  std::atomic<bool> closing_{false};
  std::thread watcher_;
};

// An events reply body as the engine receives it; throws BodyError when it
// is not a JSON object.
EventsResponse parse_events_reply(const std::string& body);

// Base URL with every trailing "/" removed.
std::string strip_trailing_slashes(std::string url);

}  // namespace corvane
