// JSON helpers. We use ordered_json everywhere: several of our files and wire
// records have a key order that is part of their interface.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvane {

using Json = nlohmann::ordered_json;

// A value that counts as "given": true, a non-zero number, a non-empty string,
// a non-empty array or object. Absent, null, false, 0 and "" are not given.
bool truthy(const Json& v);

// The member `key` of an object, or nullptr when `obj` is not an object or
// lacks the key.
const Json* member(const Json& obj, const std::string& key);

// Readers that fall back to a default when the member is absent or null.
// Values of the wrong type also give the default.
std::string str_or(const Json& obj, const std::string& key, const std::string& fallback = "");
double num_or(const Json& obj, const std::string& key, double fallback = 0.0);

// A number from JSON as double (integers and floats alike); nullopt for
// anything that is not a number.
std::optional<double> as_number(const Json& v);

// An integer from a double: the whole part, clamped into the int64 range;
// NaN gives 0. Never undefined behaviour.
int64_t whole_part(double v);

// Formats a number the way people read money: 1000 -> "1,000.00".
// Independent of the process locale.
std::string format_money(double v);

// printf's %g (shortest form, up to six significant digits), locale-free.
std::string format_g(double v);

// Fixed notation with `decimals` digits after the point, locale-free.
std::string format_fixed(double v, int decimals);

}  // namespace corvane
