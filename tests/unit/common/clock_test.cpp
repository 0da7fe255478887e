/*
 * Tests StopFlag's timed wait, local_date formatting and the test FakeClock in manual mode, where
 * a waiting thread returns only once the test moves time or sets the flag.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_clock.h"
#include "sandbox.h"

namespace corvane {
namespace {

TEST(StopFlag, WaitEndsWhenTheFlagIsSet) {
  StopFlag flag;
  // Nothing sets the flag, so the short wait runs out and reports false.
  EXPECT_FALSE(flag.wait_for(0.01));
  std::thread t([&] { flag.set(); });
  EXPECT_TRUE(flag.wait_for(30));
  t.join();
  EXPECT_TRUE(flag.is_set());
}

TEST(LocalDate, FormatsYearMonthDay) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(local_date(0), "1970-01-01");
  EXPECT_EQ(local_date(1'780'000'000.0), "2026-05-28");
}

TEST(FakeClock, ManualWaitsEndWhenTimeMovesOrTheFlagIsSet) {
  testing::FakeClock clock(100.0, /*auto_advance=*/false);
  StopFlag flag;
  bool stopped = true;
  std::thread t([&] { stopped = clock.wait(flag, 3.0); });
  // Waiting until one waiter is registered makes sure the wait has begun before time moves;
  // advancing by exactly the 3.0 seconds waited ends it with false.
  ASSERT_TRUE(testing::wait_for([&] { return clock.waiters() == 1; }));
  clock.advance(3.0);
  t.join();
  EXPECT_FALSE(stopped);

  std::thread t2([&] { stopped = clock.wait(flag, 30.0); });
  ASSERT_TRUE(testing::wait_for([&] { return clock.waiters() == 1; }));
  flag.set();
  t2.join();
  EXPECT_TRUE(stopped);
  // The wait ended by the flag did not move the clock, which stays at 100 + 3.
  EXPECT_DOUBLE_EQ(clock.now(), 103.0);
}

}  // namespace
}  // namespace corvane
