/*
 * Checks the hash helpers against fixed digests, base64url encoding without padding, that
 * random_bytes output does not repeat, and that constant_time_equal compares whole strings, length
 * included.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane {
namespace {

TEST(Hashes, MatchKnownDigests) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 inc;
  inc.update("a");
  inc.update("bc");
  // Feeding "a" and then "bc" into Sha256 must give the same digest as hashing "abc" in one call.
  EXPECT_EQ(inc.hex_digest(), sha256_hex("abc"));
}

TEST(Base64Url, EncodesWithoutPadding) {
  struct Case {
    std::vector<uint8_t> in;
    const char* out;
  };
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg"},
      {{'f', 'o'}, "Zm8"},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xfb, 0xff, 0xfe}, "-__-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base64url(c.in), c.out);
  }
  // 32 bytes are 256 bits, which need 43 six-bit characters (42 hold only 252), and no '=' padding
  // follows.
  EXPECT_EQ(base64url(random_bytes(32)).size(), 43u);
}

TEST(RandomBytes, DoNotRepeat) {
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_bytes(16));
  // With 16 random bytes each, a repeat among 100 draws is practically impossible, so any
  // duplicate points at the byte source.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ConstantTimeEqual, ComparesWholeStrings) {
  EXPECT_TRUE(constant_time_equal("token", "token"));
  EXPECT_FALSE(constant_time_equal("token", "tokeN"));
  EXPECT_FALSE(constant_time_equal("token", "token2"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace corvane
