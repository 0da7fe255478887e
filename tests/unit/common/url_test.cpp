/*
 * Checks that parse_url lower-cases the scheme and host and accepts any scheme. It reduces the
 * host to its bare name, and it returns no value for text that lacks a scheme or host or carries
 * an invalid host or port.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ParseUrl, SplitsSchemeAndHost) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"https://Master.Example.com/x", "https", "master.example.com"},
      {"HTTPS://example.com", "https", "example.com"},
      {"http://user:pw@localhost:8080/", "http", "localhost"},
      {"http://[::1]:9000", "http", "::1"},
      {"ftp://example.com", "ftp", "example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_url(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
  }
}

TEST(ParseUrl, RejectsWhatIsNotAUrl) {
  for (const char* url : {"", "example.com", "https://", "http://[::1", "https://exa mple.com",
                          "http://host:99999"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parse_url(url).has_value());
  }
}

}  // namespace
}  // namespace corvane
