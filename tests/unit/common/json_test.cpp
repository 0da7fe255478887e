/*
 * Pins the JSON truthiness rule, whole_part's truncation and saturation, and the number
 * formatters. NumberFormat runs the same expectations under several process locales and restores
 * the C locale after each run, so grouping and the decimal point must not follow the locale.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

TEST(Truthy, FollowsTheGivenRule) {
  struct Case {
    const char* name;
    Json value;
    bool expected;
  };
  const Case cases[] = {
      {"null", nullptr, false},   {"false", false, false},
      {"true", true, true},       {"zero int", 0, false},
      {"zero float", 0.0, false}, {"number", 2.5, true},
      {"negative", -1, true},     {"empty string", "", false},
      {"string", "no", true},     {"empty array", Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truthy(c.value), c.expected);
  }
}

TEST(WholePart, IsDefinedForEveryDouble) {
  EXPECT_EQ(whole_part(2.7), 2);
  // whole_part truncates toward zero, so -2.7 gives -2, not -3.
  EXPECT_EQ(whole_part(-2.7), -2);
  EXPECT_EQ(whole_part(std::nan("")), 0);
  // Doubles beyond the int64 range saturate at its limits instead of overflowing.
  EXPECT_EQ(whole_part(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(whole_part(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(whole_part(std::numeric_limits<double>::infinity()),
            std::numeric_limits<int64_t>::max());
}

// Numbers shown to people must not follow the process locale, which could
// turn 1,000.00 into 1.000,00.
class NumberFormat : public ::testing::TestWithParam<const char*> {
 protected:
  // If a named locale is not installed, setlocale returns null and leaves the C locale in place,
  // so that case then runs under C.
  void SetUp() override { std::setlocale(LC_ALL, GetParam()); }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(NumberFormat, IgnoresTheLocale) {
  EXPECT_EQ(format_money(1000.0), "1,000.00");
  EXPECT_EQ(format_money(1234567.891), "1,234,567.89");
  // 999.999 rounds to 1000.00, and the carry adds a group separator.
  EXPECT_EQ(format_money(999.999), "1,000.00");
  EXPECT_EQ(format_money(-50000.5), "-50,000.50");
  EXPECT_EQ(format_money(0.0), "0.00");
  EXPECT_EQ(format_g(10.0), "10");
  EXPECT_EQ(format_g(2.5), "2.5");
  // Six significant digits are kept; 1234567 needs seven, so the exponent form is used.
  EXPECT_EQ(format_g(1234567.0), "1.23457e+06");
  EXPECT_EQ(format_fixed(0.4, 2), "0.40");
  EXPECT_EQ(format_fixed(10.0, 1), "10.0");
}

INSTANTIATE_TEST_SUITE_P(Locales, NumberFormat,
                         ::testing::Values("C", "de_DE.UTF-8", "fr_FR.UTF-8"));

}  // namespace
}  // namespace corvane
