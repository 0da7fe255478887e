// The settings as config.json stores them, and the page's settings changes.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

#include "app/controller.h"
#include "common/errors.h"

namespace corvane {
namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN, infinities and values outside int
// give nothing.
std::optional<int> int_from_double(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  if (t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(t);
}

// A decimal integer with optional sign and white space around it.
std::optional<int> int_from_text(const std::string& text) {
  std::string t = trim(text);
  // digits is the index of the first digit, one past a leading sign; "" or a lone "+" leaves no
  // digit and is refused.
  size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (t.size() == digits) return std::nullopt;
  for (size_t i = digits; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  }
  errno = 0;
  // The loop admitted only digits, so strtoll reads the whole text; ERANGE catches values beyond
  // long long and the comparison those beyond int, e.g. "3000000000" with a 32-bit int.
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

// A finite decimal number with white space around it.
std::optional<double> double_from_text(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  // strtod also reads hexadecimal and "inf"; people type neither.
  for (char c : t) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' &&
        c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // The character filter still passes text such as "1-2" or "e"; demanding that strtod stop at the
  // end refuses it, and ERANGE or the finiteness test refuses overflow such as "1e999".
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A JSON number in its decimal form, as text.
std::string number_text(const Json& v) { return v.dump(); }

void set_from_update(Settings& s, const SettingsField& f, const Json& v) {
  const std::string label(f.label);
  // The member pointer's type picks how the value is read; a field of none of the four types is
  // left unchanged.
  if (auto text = std::get_if<std::string Settings::*>(&f.member)) {
    if (v.is_string()) {
      s.** text = v.get<std::string>();
    } else if (v.is_number()) {
      // A number sent for a text field is stored as its JSON text, so 7 becomes "7".
      s.** text = number_text(v);
    } else if (f.name == "mode") {
      throw ValidationError("Mode must be paper or live");
    } else {
      throw ValidationError(label + " must be text");
    }
  } else if (auto whole = std::get_if<int Settings::*>(&f.member)) {
    std::optional<int> n;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) n = static_cast<int>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if (i >= std::numeric_limits<int>::min()) n = static_cast<int>(i);
    } else if (v.is_number_float()) {
      // A float such as 3.7 becomes 3, while the string "3.7" fails int_from_text and is refused.
      n = int_from_double(v.get<double>());
    } else if (v.is_string()) {
      n = int_from_text(v.get<std::string>());
    }
    if (!n) throw ValidationError(label + " must be a whole number");
    s.** whole = *n;
  } else if (auto number = std::get_if<double Settings::*>(&f.member)) {
    std::optional<double> d;
    if (v.is_number()) {
      // Both integer and float JSON numbers are accepted.
      d = v.get<double>();
    } else if (v.is_string()) {
      d = double_from_text(v.get<std::string>());
    }
    if (!d) throw ValidationError(label + " must be a number");
    s.** number = *d;
  } else if (auto flag = std::get_if<bool Settings::*>(&f.member)) {
    s.** flag = truthy(v);
  }
}

// Loading converts nothing: a value of the wrong kind keeps the default.
void set_from_file(Settings& s, const SettingsField& f, const Json& v) {
  if (auto text = std::get_if<std::string Settings::*>(&f.member)) {
    if (v.is_string()) s.** text = v.get<std::string>();
  } else if (auto whole = std::get_if<int Settings::*>(&f.member)) {
    if (v.is_number()) {
      // A file value of 4.5 loads as 4; a non-finite or out-of-range number keeps the default.
      if (auto n = int_from_double(v.get<double>())) s.** whole = *n;
    }
  } else if (auto number = std::get_if<double Settings::*>(&f.member)) {
    if (v.is_number()) s.** number = v.get<double>();
  } else if (auto flag = std::get_if<bool Settings::*>(&f.member)) {
    if (v.is_boolean()) s.** flag = v.get<bool>();
  }
}

}  // namespace

std::optional<Settings> settings_from_config(const std::string& text) {
  // Broken text or a non-object yields nullopt rather than defaults; keys absent from the object
  // keep Settings' defaults.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Settings s;
  for (const auto& f : SETTINGS_FIELDS) {
    if (const Json* v = member(j, std::string(f.name))) set_from_file(s, f, *v);
  }
  return s;
}

std::string config_text(const Settings& s) {
  Json j = s.to_json();
  std::string out = "{";
  bool first = true;
  // Keys follow the order items() gives, and ensure_ascii escapes non-ASCII so the text is ASCII
  // only.
  for (const auto& [key, value] : j.items()) {
    if (!first) out += ", ";
    first = false;
    out += Json(key).dump(-1, ' ', /*ensure_ascii=*/true);
    out += ": ";
    // The replace handler writes invalid UTF-8 in a string as U+FFFD instead of throwing.
    Json v = value;
    // A whole number stored in a floating-point field is still written 1.0.
    out += v.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  }
  out += "}";
  return out;
}

Settings apply_settings_update(const Settings& base, const Json& changes) {
  if (!changes.is_object()) throw ValidationError("Settings must be a JSON object");
  // Changes go onto a copy, so a ValidationError part way through leaves base untouched and no
  // partial update is returned.
  Settings copy = base;
  for (const auto& f : SETTINGS_FIELDS) {
    const Json* v = member(changes, std::string(f.name));
    if (v == nullptr) continue;
    // For a secret field, null, "" and any string starting with '*' keep the stored value; any
    // other value replaces it.
    if (f.secret) {
      // The masked key from the snapshot, sent back unchanged, keeps the key.
      if (v->is_null()) continue;
      if (v->is_string() && (v->get<std::string>().empty() || v->get<std::string>()[0] == '*')) {
        continue;
      }
    }
    set_from_update(copy, f, *v);
  }
  // Checked after all fields, so it holds whether or not the update named mode; a base with
  // another mode fails too.
  if (copy.mode != "paper" && copy.mode != "live") {
    throw ValidationError("Mode must be paper or live");
  }
  return copy;
}

}  // namespace corvane
