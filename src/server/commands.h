// The manager's commands of corvane-master, apart from the command line:
// each takes the store and its streams and returns the exit status, so the
// tests run them as the program does.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/json.h"
#include "store/store.h"

namespace corvane::server {

// Checks one order event as `publish` takes it and fills in the master's
// figures from the "master" entry when the event has none. Throws
// ValidationError naming the field.
Json check_event(Json event, const Json& master_entry);

int cmd_add_client(Store& store, const std::string& name, std::ostream& out, std::ostream& err);
int cmd_clients(Store& store, bool json, std::ostream& out);
int cmd_revoke(Store& store, const std::string& name, std::ostream& out, std::ostream& err);
int cmd_delete(Store& store, const std::string& name, std::ostream& out, std::ostream& err);

struct ControlChange {
  std::optional<double> multiplier;
  std::optional<bool> paused;
  std::optional<double> max_loss_pct;
  std::optional<int64_t> max_shares;
};
int cmd_control(Store& store, const std::string& name, const ControlChange& change,
                std::ostream& out, std::ostream& err);
int cmd_halt(Store& store, bool on, std::ostream& out);
int cmd_alerts(Store& store, int64_t n, bool json, std::ostream& out);
int cmd_account(Store& store, double netliq, const std::string& currency, std::ostream& out,
                std::ostream& err);
// Reads events, one JSON object per line, and appends each; prints each new
// seq. Stops at the first bad line (exit 1), of which nothing is stored.
int cmd_publish(Store& store, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace corvane::server
