// The manager at the fake TWS: orders entered by hand, changed, cancelled
// and filled, one text command at a time, so that tests and benchmarks in
// other processes can trade at a fake_tws the way a manager trades in TWS.
//
// One command per line; words are separated by spaces; a line that is empty
// or starts with '#' is passed over. Every other line gets exactly one reply
// line of JSON: {"ok":true,...} or {"ok":false,"error":"..."}.
//
//   enter ACTION QTY SYMBOL TYPE [NAME=VALUE...]
//       The manager enters an order by hand (client id 0, bound at once when
//       an API client 0 asked for automatic binding). TYPE is TWS's word,
//       with '_' for a space (STP_LMT). NAMEs: limit, stop, tif, oca,
//       parent (the parent's perm id), sec (STK), exchange, currency,
//       account (the first account of the login), rth (1: outside regular
//       hours), ref (order reference), perm (its perm id).
//       Reply: perm_id, order_id (0 while unbound) and at, the steady-clock
//       second at which it was entered.
//   place CLIENT ORDER ACTION QTY SYMBOL TYPE [NAME=VALUE...]
//       Another API program (client id CLIENT, its order id ORDER) places an
//       order; same NAMEs and reply.
//   modify PERM QTY [limit=X] [stop=X]   new size; a price not named stays
//   cancel PERM [Cancelled|ApiCancelled]
//   fill PERM [QTY [PRICE]]              all that remains when QTY is 0 or absent
//   netliq VALUE                         the NetLiquidation of every account
//   notice CODE [TEXT...]                an error or notice to every connection
//   drop                                 closes every connection
//   orders                               reply "orders": every order TWS holds
#pragma once

#include <string>
#include <vector>

#include "fake_tws.h"

namespace corvane::testing {

// What the commands need to know about the login.
struct CommandContext {
  FakeTws& tws;
  std::vector<std::string> accounts;
  std::string currency;
};

// Runs one command line; returns its reply without the newline, or "" for a
// line that is passed over.
std::string run_tws_command(const CommandContext& ctx, const std::string& line);

}  // namespace corvane::testing
