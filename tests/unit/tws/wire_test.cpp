#include "tws/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tws/messages.h"

namespace corvane::tws {
namespace {

// Each str() appends one field and its NUL terminator, and take() returns the built payload.
std::string fields(std::initializer_list<std::string_view> list) {
  FieldWriter w;
  for (auto f : list) w.str(f);
  return w.take();
}

TEST(TwsWire, HandshakeAnnouncesTheVersionRangeWithoutATrailingNul) {
  // 17 bytes: "API" and its NUL (4), a 4-byte length of 9, then the 9 characters of the range. The
  // explicit length keeps the embedded NULs, and no NUL follows the range.
  std::string expected("API\0\0\0\0\x09v100..176", 17);
  EXPECT_EQ(handshake_prefix(100, 176), expected);
}

TEST(TwsWire, StartApiFrameCarriesClientIdAndEmptyCapabilities) {
  // 12 bytes: the length 8, then "71", "2" and "7" each with a NUL (3+2+2), then the empty
  // capabilities field as a single NUL.
  std::string expected(
      "\0\0\0\x08"
      "71\0"
      "2\0"
      "7\0"
      "\0",
      12);
  EXPECT_EQ(frame(encode_start_api(7)), expected);
}

TEST(TwsWire, FramesSurviveAnySplitOfTheStream) {
  std::string stream = frame(fields({"9", "1", "42"})) + frame(fields({"15", "1", "DU1,DU2,"}));
  // Chunks of 1, 3 and 7 bytes split the length prefixes and payloads at different points. After
  // each feed the inner loop drains every frame that is complete.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameDecoder d;
    std::vector<std::string> got;
    std::string payload;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      d.feed(stream.data() + at, std::min(chunk, stream.size() - at));
      while (d.next(payload)) got.push_back(payload);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(split_fields(got[0]).size(), 3u);
    EXPECT_EQ(split_fields(got[1])[2], "DU1,DU2,");
    // Nothing may be left buffered once both frames have been taken.
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(TwsWire, LengthPrefixOutsideTheLimitIsAProtocolError) {
  struct Case {
    const char* name;
    std::string prefix;
  };
  // The limit is checked from the 4 prefix bytes alone. 0x01000000 is 16,777,216, one above the
  // largest accepted length of 0x00FFFFFF (16,777,215).
  const Case cases[] = {
      {"zero", std::string("\0\0\0\0", 4)},
      {"one above the limit", std::string("\x01\0\0\0", 4)},
      {"huge", std::string("\xff\xff\xff\xff", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder d;
    EXPECT_THROW(d.feed(c.prefix.data(), c.prefix.size()), ProtocolError);
  }
  // The largest allowed length is accepted and waits for its bytes.
  FrameDecoder d;
  std::string max("\0\xff\xff\xff", 4);
  d.feed(max.data(), max.size());
  std::string payload;
  // 16,777,215 payload bytes have not arrived, so no frame is ready yet.
  EXPECT_FALSE(d.next(payload));
}

TEST(TwsWire, PayloadMustEndWithNul) {
  // A last field without its NUL and an empty payload both throw. "4\0\0x\0" gives three fields
  // with an empty middle one.
  EXPECT_THROW(split_fields(std::string("9\0"
                                        "1",
                                        3)),
               ProtocolError);
  EXPECT_THROW(split_fields(""), ProtocolError);
  auto f = split_fields(std::string("4\0\0x\0", 5));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1], "");
}

// In order: an empty int reads 0 and "5.0" reads 5 as an int. i_max maps empty to UNSET_INT, and
// the largest double reads as UNSET_DOUBLE. dec maps empty and 2147483647 to UNSET_DOUBLE but
// keeps 100. "Infinity" is accepted and "+3" reads 3. Reading past the 11th field throws.
TEST(TwsWire, ReaderIsLenientLikeTheReferenceDecoder) {
  std::vector<std::string_view> f = {"",
                                     "5",
                                     "5.0",
                                     "",
                                     "1.7976931348623157E308",
                                     "",
                                     "100",
                                     "2147483647",
                                     "1.7976931348623157e+308",
                                     "Infinity",
                                     "+3"};
  FieldReader r(f, "test");
  EXPECT_EQ(r.i(), 0);
  EXPECT_EQ(r.i(), 5);
  EXPECT_EQ(r.i(), 5);
  EXPECT_EQ(r.i_max(), UNSET_INT);
  EXPECT_EQ(r.d_max(), UNSET_DOUBLE);
  EXPECT_EQ(r.dec(), UNSET_DOUBLE);
  EXPECT_EQ(r.dec(), 100.0);
  EXPECT_EQ(r.dec(), UNSET_DOUBLE);
  EXPECT_EQ(r.d(), UNSET_DOUBLE);
  EXPECT_TRUE(std::isinf(r.d()));
  EXPECT_EQ(r.i(), 3);
  EXPECT_THROW(r.raw(), ProtocolError);
}

TEST(TwsWire, ReaderRejectsGarbageNumbersAndCounts) {
  struct Case {
    const char* name;
    std::string_view field;
    int which;  // 0 int, 1 double, 2 count
  };
  // Unlike "5.0", "1.5" is refused as an int. count() refuses negatives and values too large for
  // any frame.
  const Case cases[] = {
      {"letters as int", "abc", 0},
      {"fraction as int", "1.5", 0},
      {"blank inside", "1 2", 0},
      {"letters as double", "1.2.3", 1},
      {"nan", "nan", 1},
      {"negative count", "-1", 2},
      {"count beyond any frame", "1000000", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> f = {c.field};
    FieldReader r(f, "test");
    if (c.which == 0) {
      EXPECT_THROW(r.i(), ProtocolError);
    } else if (c.which == 1) {
      EXPECT_THROW(r.d(), ProtocolError);
    } else {
      EXPECT_THROW(r.count(), ProtocolError);
    }
  }
}

TEST(TwsWire, DoublesAreWrittenWithoutLocaleOrNoise) {
  struct Case {
    double v;
    const char* text;
  };
  // Output is the shortest text, with no trailing zeros or decimal point for whole numbers.
  const Case cases[] = {{150.5, "150.5"}, {0.0, "0"},       {100.0, "100"},
                        {0.1, "0.1"},     {-2.25, "-2.25"}, {1234567.89, "1234567.89"}};
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text);
  // d_max and i_max each write an empty field for the unset value, so the payload is just two
  // NULs.
  EXPECT_EQ(FieldWriter().d_max(UNSET_DOUBLE).i_max(UNSET_INT).payload(), std::string("\0\0", 2));
}

TEST(TwsWire, UnicodeEscapesBecomeUtf8) {
  EXPECT_EQ(decode_unicode_escapes("Ordre rejet\\u00e9"), "Ordre rejet\xc3\xa9");
  // An escape with fewer than four hex digits, or with non-hex digits, is kept as written.
  EXPECT_EQ(decode_unicode_escapes("bad \\u12"), "bad \\u12");
  EXPECT_EQ(decode_unicode_escapes("\\uzzzz"), "\\uzzzz");
}

}  // namespace
}  // namespace corvane::tws
