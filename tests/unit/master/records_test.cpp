/*
 * Checks how the master's records are read from parsed JSON and written back. ManagerControl and
 * MasterInfo fall back to defaults when their block is missing, null or holds empty values.
 * EventsResponse and OrderEvent throw std::runtime_error from their accessors when a required
 * field is missing or of the wrong kind. HeartbeatPayload must serialize its keys in a fixed
 * protocol order. Each test builds a Json with Json::parse and passes it by pointer or by value; a
 * null pointer means no block at all.
 */
#include "master/records.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_helpers.h"

namespace corvane {
namespace {

// Each case lists the fields from_json must yield. Zeros, nulls, false and the empty string all
// give multiplier 1.0 and no caps, a fractional max_shares of 2.7 truncates to 2, and 1e300 clamps
// to the int64 maximum.
TEST(ManagerControl, AbsentOrEmptyValuesGiveDefaults) {
  struct Case {
    const char* name;
    const char* block;  // nullptr: no block at all
    bool halt, paused;
    double multiplier, max_loss;
    int64_t max_shares;
  };
  const Case cases[] = {
      {"no block", nullptr, false, false, 1.0, 0.0, 0},
      {"null block", "null", false, false, 1.0, 0.0, 0},
      {"empty block", "{}", false, false, 1.0, 0.0, 0},
      {"zeros and nulls",
       R"({"halt":0,"paused":null,"multiplier":0,"max_loss_pct":false,"max_shares":""})", false,
       false, 1.0, 0.0, 0},
      {"values", R"({"halt":true,"paused":1,"multiplier":2.5,"max_loss_pct":4,"max_shares":3})",
       true, true, 2.5, 4.0, 3},
      {"truthy string halts", R"({"halt":"yes"})", true, false, 1.0, 0.0, 0},
      {"fractional cap", R"({"max_shares":2.7})", false, false, 1.0, 0.0, 2},
      {"huge cap is defined", R"({"max_shares":1e300})", false, false, 1.0, 0.0,
       std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no block, no Json is built and from_json gets nullptr; the "null" case instead passes a
    // pointer to a JSON null.
    Json j = c.block ? Json::parse(c.block) : Json();
    ManagerControl m = ManagerControl::from_json(c.block ? &j : nullptr);
    EXPECT_EQ(m.halt, c.halt);
    EXPECT_EQ(m.paused, c.paused);
    EXPECT_DOUBLE_EQ(m.multiplier, c.multiplier);
    EXPECT_DOUBLE_EQ(m.max_loss_pct, c.max_loss);
    EXPECT_EQ(m.max_shares, c.max_shares);
  }
}

TEST(MasterInfo, DefaultsWhenAbsent) {
  EXPECT_EQ(MasterInfo::from_json(nullptr).netliq, 0.0);
  Json j = Json::parse(R"({"netliq":10000.5,"currency":"USD","ts":1})");
  auto info = MasterInfo::from_json(&j);
  EXPECT_EQ(info.netliq, 10000.5);
  EXPECT_EQ(info.currency, "USD");
}

TEST(EventsResponse, RequiresHeadAndEvents) {
  EventsResponse ok(Json::parse(R"({"head":5,"events":[{"seq":5,"type":"order_new"}]})"));
  EXPECT_EQ(ok.head(), 5);
  ASSERT_EQ(ok.events().size(), 1u);
  EXPECT_EQ(ok.events()[0].seq(), 5);
  // Both calls run inside EXPECT_THROW, and the cast to void discards the value each accessor
  // returns.
  EXPECT_THROW((void)EventsResponse(Json::parse(R"({"events":[]})")).head(), std::runtime_error);
  EXPECT_THROW((void)EventsResponse(Json::parse(R"({"head":1})")).events(), std::runtime_error);
}

TEST(OrderEvent, RequiredFieldsNameWhatIsMissing) {
  OrderEvent e(Json::parse(R"({"seq":"7","symbol":null,"quantity":5})"));
  // A seq given as the string "7" counts as lacking, so the message names the field. A null symbol
  // fails require_str, and str returns its default for an absent key.
  EXPECT_EQ(testing::error_of<std::runtime_error>([&] { (void)e.seq(); }), "event lacks seq");
  EXPECT_THROW((void)e.require_str("symbol"), std::runtime_error);
  EXPECT_EQ(e.require_num("quantity"), 5.0);
  EXPECT_EQ(e.str("exchange", "SMART"), "SMART");
}

TEST(HeartbeatPayload, KeysInProtocolOrder) {
  // The expected string fixes the key order, with nullopt written as null, so the serializer must
  // keep this order rather than sort the keys.
  HeartbeatPayload p{
      "DU1", 1000.0, "USD", "0.1.28", "running", std::nullopt, {{1.5, "limit", "text"}}};
  EXPECT_EQ(
      p.to_json().dump(),
      R"({"account":"DU1","netliq":1000.0,"currency":"USD","version":"0.1.28",)"
      R"("status":"running","last_seq":null,"issues":[{"ts":1.5,"kind":"limit","text":"text"}]})");
}

}  // namespace
}  // namespace corvane
