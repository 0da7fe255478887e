// The operations through which the engine reaches any master: the HTTP
// client for a real master server, or the demo master inside the app.
#pragma once

#include <cstdint>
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
};

}  // namespace corvane
