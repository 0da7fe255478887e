// The two pure sizing rules.
#pragma once

#include <cstdint>

namespace corvane {

// The largest whole number not above `exact` + 1e-9. The allowance keeps a
// product that lands a hair below a whole number through floating-point
// error from losing a share. NaN, infinities and values whose whole part
// does not fit in int64 give 0: such a size can never be placed safely.
int64_t whole_shares(double exact);

// The client's size in whole shares for a master order:
// floor(master_qty * client_netliq / master_netliq * multiplier + 1e-9),
// 0 when any input is not above 0 or is not finite.
int64_t calc_quantity(double master_qty, double client_netliq, double master_netliq,
                      double multiplier = 1.0);

// Today's drawdown in percent: (baseline - current) / baseline * 100, or 0.0
// when the baseline is not above 0 (or not finite). A gain is negative. A
// current value that is not finite gives 0.0 as well: it is not a
// measurement and must neither halt nor hide a loss on its own.
double drawdown_pct(double baseline, double current);

}  // namespace corvane
