/*
 * Covers how a failure to reach the broker is explained to the user. FourPorts swaps each standard
 * port for a loopback HeldPort, open or closed, and hands explain_connect_failure the resulting
 * standard-to-actual map, so the tests never touch real broker ports. The expected texts separate
 * three outcomes: nothing listening, only ports of the other paper or live mode open, and a
 * matching port open but refusing the client. In the last case the error's own text, or its kind
 * when it has none, ends the message in parentheses. open_ports is checked on its own for input
 * order and for a host that cannot be resolved.
 */
#include "engine/diagnosis.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "common/errors.h"
#include "held_port.h"

namespace corvane {
namespace {

using testing::HeldPort;

// Points each standard port at a loopback port of our own, open or closed.
class FourPorts {
 public:
  explicit FourPorts(const std::set<int>& open) {
    // Keeps each HeldPort in ports_ for the lifetime of FourPorts, while map_ records which actual
    // port stands in for each standard number.
    for (int standard : known_port_numbers()) {
      auto p = std::make_unique<HeldPort>(open.count(standard) != 0);
      map_[standard] = p->port();
      ports_.push_back(std::move(p));
    }
  }
  const std::map<int, int>& map() const { return map_; }
  // map_.at throws std::out_of_range for a number that known_port_numbers() did not yield.
  int actual(int standard) const { return map_.at(standard); }

 private:
  std::vector<std::unique_ptr<HeldPort>> ports_;
  std::map<int, int> map_;
};

TEST(OpenPorts, FindsListeningPortsInOrder) {
  HeldPort a(true), closed(false), b(true);
  // The result follows the order of the input list (b before a) and drops the closed port; an
  // unresolvable host gives an empty list instead of an error.
  EXPECT_EQ(open_ports("127.0.0.1", {b.port(), closed.port(), a.port()}),
            (std::vector<int>{b.port(), a.port()}));
  EXPECT_TRUE(open_ports("no-such-host.invalid", {a.port()}).empty());
}

const char* kNothing =
    ". Open Trader Workstation or IB Gateway, log in, and turn on API access (Configure, API, "
    "Settings, Enable ActiveX and Socket Clients).";
const char* kMismatchTail =
    " account. Switch the account type in Settings or log in to the matching account. Corvane "
    "will not connect across paper and live by itself.";
const char* kRefusedMiddle =
    " but did not accept Corvane. In it, open Configure, API, Settings: turn on Enable ActiveX "
    "and Socket Clients, turn off Read-Only API, and add 127.0.0.1 to Trusted IPs. Click Accept "
    "if it asks about an incoming connection. (";

TEST(ExplainConnectFailure, NamesTheLikelyReason) {
  struct Case {
    const char* name;
    std::string mode;
    int port;
    std::set<int> open;
    std::string expected;
  };
  // Port 0 means the standard ports are checked. A mismatch lists every open port of the other
  // mode. When a matching-mode port is open, the refused message names only that port and ignores
  // any open port of the other mode. A set port is reported as open and refusing even when it is a
  // live port in paper mode. For an unknown set port, the message names that port only when
  // nothing else is open.
  const Case cases[] = {
      {"paper, nothing open",
       "paper",
       0,
       {},
       std::string("Nothing is listening on port 7497 or 4002") + kNothing},
      {"live, only paper TWS open",
       "live",
       0,
       {7497},
       std::string("Found Trader Workstation (paper) on port 7497, but this app is set to a live") +
           kMismatchTail},
      {"paper, both live open",
       "paper",
       0,
       {7496, 4001},
       std::string("Found Trader Workstation (live) on port 7496, IB Gateway (live) on port 4001, "
                   "but this app is set to a paper") +
           kMismatchTail},
      {"paper, paper TWS and live gateway open",
       "paper",
       0,
       {7497, 4001},
       std::string("Trader Workstation (paper) is open on port 7497") + kRefusedMiddle +
           "socket closed)"},
      {"set port is a known one",
       "paper",
       7496,
       {7496},
       std::string("Trader Workstation (live) is open on port 7496") + kRefusedMiddle +
           "socket closed)"},
      {"set unknown port, nothing open",
       "paper",
       5555,
       {},
       std::string("Nothing is listening on port 5555") + kNothing},
      {"set unknown port, others open",
       "live",
       5555,
       {4002},
       std::string("Found IB Gateway (paper) on port 4002, but this app is set to a live") +
           kMismatchTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FourPorts ports(c.open);
    Settings s;
    s.mode = c.mode;
    s.port = c.port;
    // "socket closed" from the TransportError ends the refused message in parentheses.
    EXPECT_EQ(explain_connect_failure(s, TransportError("socket closed"), ports.map()), c.expected);
  }
}

// With default Settings the open paper gateway gets the refused wording, and since the error text
// is empty, the kind name ends the message instead.
TEST(ExplainConnectFailure, AnErrorWithoutTextIsNamedByItsKind) {
  FourPorts ports({4002});
  Settings s;
  std::string text = explain_connect_failure(s, ConnectionLost(""), ports.map());
  EXPECT_NE(text.find("IB Gateway (paper) is open on port 4002"), std::string::npos);
  // 16 is the length of "(ConnectionLost)".
  EXPECT_EQ(text.substr(text.size() - 16), "(ConnectionLost)");
}

}  // namespace
}  // namespace corvane
