#include "engine/sizing.h"

#include <cmath>

namespace corvane {

int64_t whole_shares(double exact) {
  if (!std::isfinite(exact)) return 0;
  double whole = std::floor(exact + 1e-9);
  // 2^63 is exactly representable; the int64 range ends just below it.
  constexpr double kLimit = 9223372036854775808.0;
  if (whole >= kLimit || whole < -kLimit) return 0;
  return static_cast<int64_t>(whole);
}

int64_t calc_quantity(double master_qty, double client_netliq, double master_netliq,
                      double multiplier) {
  // "> 0" is false for NaN, so NaN inputs give 0 here too.
  if (!(master_qty > 0) || !(client_netliq > 0) || !(master_netliq > 0) || !(multiplier > 0)) {
    return 0;
  }
  if (!std::isfinite(master_qty) || !std::isfinite(client_netliq) ||
      !std::isfinite(master_netliq) || !std::isfinite(multiplier)) {
    return 0;
  }
  return whole_shares(((master_qty * client_netliq) / master_netliq) * multiplier);
}

double drawdown_pct(double baseline, double current) {
  if (!(baseline > 0) || !std::isfinite(baseline) || !std::isfinite(current)) return 0.0;
  return (baseline - current) / baseline * 100.0;
}

}  // namespace corvane
