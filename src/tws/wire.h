// The byte level of the TWS API socket protocol: length-prefixed frames whose
// payload is a run of NUL-terminated text fields, the writer that builds such
// payloads, the incremental frame decoder, and the lenient field reader.
//
// Nothing here touches a socket, so the fuzz target and the benchmark drive
// it with plain buffers. See README.md in this folder for the wire facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace corvane::tws {

// The one server version this client speaks; see README.md for why.
inline constexpr int SERVER_VERSION = 176;
inline constexpr int MIN_CLIENT_VERSION = 100;
// The largest frame we accept in either direction (IB's own limit). A longer
// length prefix means the stream is broken, not that we should allocate it.
inline constexpr size_t MAX_FRAME = 0xFFFFFF;
// Guard for counts read from a message (combo legs, tag lists, conditions):
// a count larger than this cannot fit in any frame we accept anyway.
inline constexpr int MAX_LIST = 10000;

// Java's Integer.MAX_VALUE and Double.MAX_VALUE mean "not set" on the wire.
inline constexpr int64_t UNSET_INT = std::numeric_limits<int32_t>::max();
inline constexpr double UNSET_DOUBLE = std::numeric_limits<double>::max();

// The stream or a message broke the protocol; the connection is closed.
class ProtocolError : public TransportError {
 public:
  using TransportError::TransportError;
  [[nodiscard]] const char* kind() const noexcept override { return "ProtocolError"; }
};

// Builds one message payload field by field. Unset numbers are written as
// the empty field, as the reference clients do.
class FieldWriter {
 public:
  FieldWriter& str(std::string_view s);
  FieldWriter& i(int64_t v);
  // UNSET_INT is written as "".
  FieldWriter& i_max(int64_t v);
  // Locale-free shortest form that reads back to the same double.
  FieldWriter& d(double v);
  // UNSET_DOUBLE is written as "".
  FieldWriter& d_max(double v);
  FieldWriter& b(bool v) { return i(v ? 1 : 0); }
  FieldWriter& empty() { return str(""); }

  [[nodiscard]] const std::string& payload() const { return buf_; }
  [[nodiscard]] std::string take() { return std::move(buf_); }
  [[nodiscard]] size_t fields() const { return fields_; }

 private:
  std::string buf_;
  size_t fields_ = 0;
};

// Text of a double as we send it: no exponent for ordinary prices, never a
// locale's separator.
std::string format_double(double v);

// A payload wrapped in its 4-byte big-endian length.
std::string frame(std::string_view payload);

// The client's first bytes: "API\0", then the length-prefixed version range.
std::string handshake_prefix(int min_version, int max_version);

// Splits a complete stream into frames as bytes arrive in any pieces.
class FrameDecoder {
 public:
  // Appends bytes; throws ProtocolError when a length prefix is zero or above
  // MAX_FRAME (nothing is buffered beyond one frame's worth then).
  void feed(const char* data, size_t n);
  // Moves the next complete payload into `out`; false when none is complete.
  bool next(std::string& out);
  [[nodiscard]] size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// Splits a payload into its fields. Every field ends with NUL, the last one
// too; a payload that does not end with NUL is malformed (ProtocolError).
std::vector<std::string_view> split_fields(std::string_view payload);

// Reads fields in order with the lenient rules of the reference decoder:
// an empty field is 0 (or "unset" for the *_max readers), a missing field or
// a number that does not parse is a ProtocolError naming `what`.
class FieldReader {
 public:
  FieldReader(const std::vector<std::string_view>& fields, std::string_view what)
      : f_(fields), what_(what) {}

  std::string_view raw();
  std::string str() { return std::string(raw()); }
  int64_t i();
  int64_t i_max();
  int64_t l() { return i(); }
  double d();
  double d_max();
  // Quantities: decimal text; empty or a sentinel gives UNSET_DOUBLE.
  double dec();
  bool b() { return i() != 0; }
  // A count that must lie in 0..MAX_LIST.
  int count();
  void skip(size_t n);

  [[nodiscard]] size_t pos() const { return pos_; }
  [[nodiscard]] size_t left() const { return f_.size() - pos_; }
  [[noreturn]] void fail(std::string_view why) const;

 private:
  const std::vector<std::string_view>& f_;
  std::string_view what_;
  size_t pos_ = 0;
};

// Parses decimal text strictly (whole field, no blanks); false when it is not
// a number. Exposed for the fake server.
bool parse_int(std::string_view s, int64_t& out);
bool parse_double(std::string_view s, double& out);

// Replaces \uXXXX escapes (which TWS uses for non-ASCII text since version
// 153) by UTF-8.
std::string decode_unicode_escapes(std::string_view s);

}  // namespace corvane::tws
