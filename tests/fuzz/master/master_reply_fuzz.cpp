// libFuzzer target: arbitrary bytes as the body of a master's events reply,
// read the way polling and copying read it. Only our error kinds and the
// "lacks a field" failures may come out; a crash or sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "engine/sizing.h"
#include "master/master_client.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  EventsResponse reply;
  try {
    reply = parse_events_reply(body);
  } catch (const BodyError&) {
    return 0;
  }
  ManagerControl control = ManagerControl::from_json(reply.control());
  MasterInfo info = MasterInfo::from_json(reply.master());
  (void)info;
  try {
    (void)reply.head();
    for (const OrderEvent& e : reply.events()) {
      (void)e.type();
      (void)e.str("sec_type");
      (void)e.str("parent_key");
      double qty = e.num("quantity");
      double master_netliq = e.num("master_netliq");
      (void)calc_quantity(qty, 1000.0, master_netliq, control.multiplier);
      (void)whole_shares(10.0 * qty / e.num("quantity", 1.0));
      (void)e.num("limit_price");
      (void)e.num("stop_price");
      (void)e.seq();
      (void)e.require_str("order_key");
    }
  } catch (const std::runtime_error&) {
    // A reply or event that lacks a required field fails the engine's pass.
  }
  return 0;
}
