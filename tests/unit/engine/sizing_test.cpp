/*
 * Pins down the sizing arithmetic. calc_quantity scales the master quantity by client over master
 * net liquidation times a multiplier and keeps whole shares, whole_shares turns any double into an
 * int64, and drawdown_pct gives the percentage loss from a baseline. All three return 0 for the
 * NaN, infinite and out-of-range inputs in their tables.
 */
#include "engine/sizing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(CalcQuantity, RoundsDownToWholeShares) {
  struct Case {
    const char* name;
    double master_qty, client, master, mult;
    int64_t expected;
  };
  // For example, 100 × 1000 / 10000 = 10 and 10 × 999 / 1000 = 9.99, which gives 9. The 1.5 × 2.0
  // case passes two multipliers already combined: 100 × 0.1 × 3 = 30. For 10 × 900 / 100 × 0.7 the
  // floating result can land just below 63, and the share must not be lost.
  const Case cases[] = {
      {"ten percent", 100, 1000, 10000, 1.0, 10},
      {"too small", 4, 1000, 10000, 1.0, 0},
      {"fifty aapl", 50, 1000, 10000, 1.0, 5},
      {"client 1.5 times manager 2", 100, 1000, 10000, 1.5 * 2.0, 30},
      {"float error keeps the share", 10, 900, 100, 0.7, 63},
      {"just below whole", 10, 999, 1000, 1.0, 9},
      {"zero master qty", 0, 1000, 10000, 1.0, 0},
      {"negative client", 100, -1000, 10000, 1.0, 0},
      {"zero master netliq", 100, 1000, 0, 1.0, 0},
      {"zero multiplier", 100, 1000, 10000, 0.0, 0},
      {"NaN quantity", kNaN, 1000, 10000, 1.0, 0},
      {"NaN multiplier", 100, 1000, 10000, kNaN, 0},
      {"infinite client", 100, kInf, 10000, 1.0, 0},
      {"infinite master netliq", 100, 1000, kInf, 1.0, 0},
      {"beyond int64", 1e300, 1e10, 1, 1.0, 0},
      {"tiny master netliq overflows", 100, 1000, 1e-300, 1.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calc_quantity(c.master_qty, c.client, c.master, c.mult), c.expected);
  }
}

TEST(CalcQuantity, MultiplierDefaultsToOne) { EXPECT_EQ(calc_quantity(100, 1000, 10000), 10); }

TEST(WholeShares, IsDefinedForEveryDouble) {
  // A value a hair below an integer snaps to it, while others floor, so -0.5 gives -1. 9.2e18 fits
  // under the int64 maximum of about 9.22e18, and 9.3e18 does not, so it gives 0.
  EXPECT_EQ(whole_shares(3.9999999999), 4);
  EXPECT_EQ(whole_shares(0.4), 0);
  EXPECT_EQ(whole_shares(-0.5), -1);
  EXPECT_EQ(whole_shares(kNaN), 0);
  EXPECT_EQ(whole_shares(kInf), 0);
  EXPECT_EQ(whole_shares(-kInf), 0);
  EXPECT_EQ(whole_shares(9.3e18), 0);
  EXPECT_EQ(whole_shares(9.2e18), 9200000000000000000);
}

TEST(DrawdownPct, MeasuresTheLossFromTheBaseline) {
  struct Case {
    const char* name;
    double baseline, current, expected;
  };
  // A loss from 1000 to 950 is 50 / 1000 × 100 = 5 percent, and a gain comes out negative.
  const Case cases[] = {
      {"five percent", 1000, 950, 5.0},      {"ten percent", 1000, 900, 10.0},
      {"gain", 1000, 1100, -10.0},           {"no baseline", 0, 900, 0.0},
      {"negative baseline", -5, 900, 0.0},   {"NaN baseline", kNaN, 900, 0.0},
      {"infinite baseline", kInf, 900, 0.0}, {"NaN current", 1000, kNaN, 0.0},
      {"infinite current", 1000, kInf, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(drawdown_pct(c.baseline, c.current), c.expected);
  }
}

}  // namespace
}  // namespace corvane
