// The operations through which the engine reaches any master: the HTTP
// client for a real master server, or the demo master inside the app.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "master/records.h"

namespace corvane {

class MasterFeed {
 public:
  virtual ~MasterFeed() = default;
  // The events after `after` (at most `limit`; none for limit 0) with the
  // current head, master figures and controls. Throws on failure.
  virtual EventsResponse events(int64_t after, int64_t limit) = 0;
  // Delivers one heartbeat. Throws on failure.
  virtual void heartbeat(const HeartbeatPayload& payload) = 0;
  // Names the broker account the client trades in. Feeds that have no use
  // for it keep this empty default.
  virtual void set_account(const std::string& account) { (void)account; }

  // Feeds that learn of new events by themselves (a master that holds
  // requests, the demo's script) call `wake` from a thread of their own as
  // soon as the log holds events after the sequence number last given to
  // watch_after(). Set by the engine before its thread starts; `wake` is
  // safe from any thread. Feeds without news keep these empty defaults.
  // Taken by value: the feeds that use it keep it.
  virtual void set_news_handler(
      std::function<void()> wake) {  // NOLINT(performance-unnecessary-value-param)
    (void)wake;
  }
  // The last sequence number the engine has dealt with (engine thread).
  virtual void watch_after(int64_t last_seq) { (void)last_seq; }
};

}  // namespace corvane
