// MasterClient speaks the master protocol over HTTP(S) with libcurl.
//
// One client keeps one curl handle, so connections to the master are reused.
// It is used by one thread at a time (the engine thread, or the request
// thread of a key test). Certificates are always verified; `ca_file` only
// adds the authority to trust (tests use a throw-away one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

  [[nodiscard]] const std::string& base_url() const { return base_url_; }

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  Reply request(const std::string& method, const std::string& path, const std::string* body);

  std::string base_url_;
  std::string api_key_;
  double timeout_;
  std::string ca_file_;
  std::optional<std::string> account_;
  void* curl_;
};

// An events reply body as the engine receives it; throws BodyError when it
// is not a JSON object.
EventsResponse parse_events_reply(const std::string& body);

// Base URL with every trailing "/" removed.
std::string strip_trailing_slashes(std::string url);

}  // namespace corvane
