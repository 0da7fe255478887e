/*
 * JSON readers that fall back to a default and locale-free number formatting. member() is the one
 * lookup that str_or and num_or go through. num_or also needs as_number, so a string such as "12"
 * still gives the fallback. format_money groups the digits of format_fixed's two-decimal text, and
 * format_g uses the same to_chars route with six significant digits.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvane {

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers and floats alike are converted to double, so 0, 0u and 0.0 are all not given.
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

const Json* member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  // The pointer is into `obj` and stays valid only while `obj` is alive and unchanged.
  return &*it;
}

std::string str_or(const Json& obj, const std::string& key, const std::string& fallback) {
  const Json* v = member(obj, key);
  // A member that is present but not a string, such as a number, gives the fallback, not its text.
  if (v == nullptr || !v->is_string()) return fallback;
  return v->get<std::string>();
}

double num_or(const Json& obj, const std::string& key, double fallback) {
  const Json* v = member(obj, key);
  if (v == nullptr) return fallback;
  return as_number(*v).value_or(fallback);
}

std::optional<double> as_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

int64_t whole_part(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it would overflow.
  constexpr double kLimit = 9223372036854775808.0;
  // For example, 1e19 clamps to INT64_MAX. -2^63 is itself exactly INT64_MIN, so only values below
  // it clamp.
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  // The cast truncates toward zero: -2.7 gives -2 and 2.7 gives 2.
  return static_cast<int64_t>(v);
}

std::string format_fixed(double v, int decimals) {
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

std::string format_money(double v) {
  std::string plain = format_fixed(v, 2);
  // inf and nan have no digits to group, so they come back as format_fixed wrote them.
  if (!std::isfinite(v)) return plain;
  bool negative = !plain.empty() && plain[0] == '-';
  std::string digits = negative ? plain.substr(1) : plain;
  auto dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : digits.substr(dot);
  std::string grouped;
  int n = static_cast<int>(whole.size());
  for (int i = 0; i < n; ++i) {
    grouped.push_back(whole[i]);
    int left = n - 1 - i;
    // Tracing 1234567.891: the plain text is "1234567.89" and n = 7. A comma goes after the
    // characters with 6 and 3 digits left, giving "1,234,567.89". -1234.5 gives "-1,234.50".
    if (left > 0 && left % 3 == 0) grouped.push_back(',');
  }
  return (negative ? "-" : "") + grouped + frac;
}

std::string format_g(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  char buf[64];
  // With six significant digits, 1234567 becomes "1.23457e+06" and 0.5 stays "0.5". Trailing zeros
  // are dropped as %g does.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  return std::string(buf, res.ptr);
}

}  // namespace corvane
