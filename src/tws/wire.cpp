/*
 * Implements the byte-level protocol declared in wire.h. Outgoing payloads are built by
 * FieldWriter as NUL-terminated text fields, and frame() prefixes them with a 4-byte big-endian
 * length. Incoming bytes go through FrameDecoder::feed and then next(), which yields whole
 * payloads. split_fields cuts each payload into views, and FieldReader walks those views in order
 * using parse_int and parse_double. Those views point into the payload string, so the payload must
 * outlive the field vector and any reader built on it.
 */
#include "tws/wire.h"

#include <charconv>
#include <cmath>

namespace corvane::tws {

namespace {

// Writes the most significant byte first, so 300 becomes 00 00 01 2C.
void put_be32(std::string& out, uint32_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

// Each byte goes through unsigned char first, so bytes of 0x80 and above are not sign-extended
// before shifting.
uint32_t get_be32(const char* p) {
  auto u = [&](int k) { return static_cast<uint32_t>(static_cast<unsigned char>(p[k])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// A lone "+" is kept as it is, so the caller's parse fails on it instead of seeing an empty
// string.
std::string_view strip_plus(std::string_view s) {
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  return s;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

FieldWriter& FieldWriter::str(std::string_view s) {
  buf_.append(s);
  buf_.push_back('\0');
  ++fields_;
  return *this;
}

// 24 chars hold any int64, which needs at most 20 including the sign.
FieldWriter& FieldWriter::i(int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  return str(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
}

FieldWriter& FieldWriter::i_max(int64_t v) { return v == UNSET_INT ? empty() : i(v); }

FieldWriter& FieldWriter::d(double v) { return str(format_double(v)); }

FieldWriter& FieldWriter::d_max(double v) { return v == UNSET_DOUBLE ? empty() : d(v); }

// NaN and both signed zeros are sent as "0". Other values use to_chars' shortest round-trip form,
// so 0.1 is written as "0.1".
std::string format_double(double v) {
  if (std::isnan(v)) return "0";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == 0) return "0";
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  return std::string(tmp, static_cast<size_t>(r.ptr - tmp));
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  put_be32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// With min 100 and max 176 the text is "v100..176" (9 bytes), giving "API\0", then 00 00 00 09,
// then the text.
std::string handshake_prefix(int min_version, int max_version) {
  std::string text = "v" + std::to_string(min_version) + ".." + std::to_string(max_version);
  std::string out("API\0", 4);
  put_be32(out, static_cast<uint32_t>(text.size()));
  out += text;
  return out;
}

// Only the length prefix at pos_ is checked here, so a bad length fails as soon as its four bytes
// arrive rather than after waiting for a body. Later prefixes in the same chunk are checked by
// next().
void FrameDecoder::feed(const char* data, size_t n) {
  // Drop consumed bytes before growing, so the buffer never holds more than
  // one partial frame plus what just arrived.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
  if (buf_.size() - pos_ >= 4) {
    uint32_t len = get_be32(buf_.data() + pos_);
    // The buffer is dropped so that a broken stream cannot be read further.
    if (len == 0 || len > MAX_FRAME) {
      buf_.clear();
      pos_ = 0;
      throw ProtocolError("Trader Workstation sent a message of invalid length " +
                          std::to_string(len) + "; the connection was closed");
    }
  }
}

// The length is checked again here because feed() only saw the prefix that was at pos_ when bytes
// arrived, not the ones reached after earlier frames were consumed.
bool FrameDecoder::next(std::string& out) {
  if (buf_.size() - pos_ < 4) return false;
  uint32_t len = get_be32(buf_.data() + pos_);
  if (len == 0 || len > MAX_FRAME)
    throw ProtocolError("Trader Workstation sent a message of invalid length " +
                        std::to_string(len) + "; the connection was closed");
  // This subtraction cannot wrap, since at least 4 bytes remain past pos_.
  if (buf_.size() - pos_ - 4 < len) return false;
  out.assign(buf_, pos_ + 4, len);
  pos_ += 4 + len;
  return true;
}

// The final NUL is guaranteed by the check below, so find() never returns npos inside the loop.
// For example, "a\0\0" gives the fields "a" and "".
std::vector<std::string_view> split_fields(std::string_view payload) {
  if (payload.empty() || payload.back() != '\0')
    throw ProtocolError("Trader Workstation sent a malformed message (unterminated field)");
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < payload.size()) {
    size_t end = payload.find('\0', start);
    fields.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

bool parse_int(std::string_view s, int64_t& out) {
  s = strip_plus(s);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_double(std::string_view s, double& out) {
  s = strip_plus(s);
  if (s.empty()) return false;
  if (s == "Infinity") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Text that from_chars reports as out of range becomes UNSET_DOUBLE with the input's sign. It is
  // accepted only if the whole field was consumed.
  if (r.ec == std::errc::result_out_of_range) {
    out = (!s.empty() && s[0] == '-') ? -UNSET_DOUBLE : UNSET_DOUBLE;
    return r.ptr == s.data() + s.size();
  }
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !std::isnan(out);
}

std::string_view FieldReader::raw() {
  if (pos_ >= f_.size()) fail("too few fields");
  return f_[pos_++];
}

// An empty field reads as 0, and "5.0" reads as 5. The 9.2e18 bound keeps the cast within int64's
// range.
int64_t FieldReader::i() {
  auto s = raw();
  if (s.empty()) return 0;
  int64_t v = 0;
  if (!parse_int(s, v)) {
    // TWS is Java and sometimes writes whole numbers as "5.0".
    double dv = 0;
    if (!parse_double(s, dv) || dv != std::floor(dv) || std::fabs(dv) > 9.2e18)
      fail("bad integer '" + std::string(s.substr(0, 32)) + "'");
    v = static_cast<int64_t>(dv);
  }
  return v;
}

int64_t FieldReader::i_max() {
  // Only an empty field present at pos_ means unset. A missing field falls through to i(), which
  // fails.
  if (pos_ < f_.size() && f_[pos_].empty()) {
    ++pos_;
    return UNSET_INT;
  }
  return i();
}

double FieldReader::d() {
  auto s = raw();
  if (s.empty()) return 0.0;
  double v = 0;
  if (!parse_double(s, v)) fail("bad number '" + std::string(s.substr(0, 32)) + "'");
  return v;
}

double FieldReader::d_max() {
  if (pos_ < f_.size() && f_[pos_].empty()) {
    ++pos_;
    return UNSET_DOUBLE;
  }
  return d();
}

double FieldReader::dec() {
  auto s = raw();
  // These are Java's Integer.MAX_VALUE and Long.MAX_VALUE written as text, so both read as unset.
  if (s.empty() || s == "2147483647" || s == "9223372036854775807") return UNSET_DOUBLE;
  double v = 0;
  if (!parse_double(s, v)) fail("bad quantity '" + std::string(s.substr(0, 32)) + "'");
  return v;
}

int FieldReader::count() {
  int64_t n = i();
  if (n < 0 || n > MAX_LIST) fail("bad count " + std::to_string(n));
  return static_cast<int>(n);
}

void FieldReader::skip(size_t n) {
  if (left() < n) fail("too few fields");
  pos_ += n;
}

void FieldReader::fail(std::string_view why) const {
  throw ProtocolError("Trader Workstation sent a malformed " + std::string(what_) + " message (" +
                      std::string(why) + " at field " + std::to_string(pos_ + 1) + ")");
}

std::string decode_unicode_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t k = 0; k < s.size(); ++k) {
    // An escape whose four characters are not all hex is copied as it stands, backslash included.
    if (s[k] == '\\' && k + 6 <= s.size() && s[k + 1] == 'u') {
      uint32_t cp = 0;
      bool ok = true;
      for (size_t j = 2; ok && j < 6; ++j) {
        char c = s[k + j];
        cp <<= 4;
        if (c >= '0' && c <= '9')
          cp |= static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
          cp |= static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
          cp |= static_cast<uint32_t>(c - 'A' + 10);
        else
          ok = false;
      }
      if (ok) {
        append_utf8(out, cp);
        k += 5;
        continue;
      }
    }
    out.push_back(s[k]);
  }
  return out;
}

}  // namespace corvane::tws
