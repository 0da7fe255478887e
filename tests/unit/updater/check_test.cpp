/*
 * These tests cover the updater. They check version parsing and comparison and the https rule,
 * which allows plain http only to one loopback IP. They also check manifest fetching from the
 * fixture's https and http test servers, the choice of the asset for this platform, and the saved
 * feed file. UpdateCheck builds manifests and serves them, and each check calls updater(), whose
 * home directory and platform (key and environment variables) the tests change between calls. The
 * manifest address is taken from the environment variable first, then the saved feed, then the
 * built-in URL.
 */
#include <fstream>

#include "updater_fixture.h"

namespace corvane {
namespace {

using testing::body_reply;
using testing::expect_update_error;
using testing::HTTPS_ONLY;
using testing::redirect_reply;
using testing::Reply;

// The digest is given in uppercase hex, and the check returns it lowercased.
constexpr const char* DIGEST = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
constexpr const char* CHECK_FAILED = "Could not check for updates";

using testing::slurp;

TEST(ParseVersion, DropsSpaceAndLeadingVsAndSplitsAtDots) {
  struct Case {
    const char* name;
    Json value;
    std::vector<uint64_t> expected;
  } cases[] = {
      {"plain", "0.1.28", {0, 1, 28}},
      {"leading v and spaces", " \tv0.1.29\n", {0, 1, 29}},
      {"several vs", "vv1.2", {1, 2}},
      {"JSON number", 2, {2}},
      {"trailing zero piece", "0.1.28.0", {0, 1, 28, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_version(c.value), c.expected);
  }
}

TEST(ParseVersion, RefusesPiecesThatAreNotWholeNumbers) {
  // Each piece must be plain decimal digits: empty pieces, signs, inner spaces, a hex prefix and
  // letters all fail with the version text in the message.
  for (const char* v : {"1.2b", "", "v", "1..2", "1.2.", "1.-2", "1.+2", "1. 2", "0x1"}) {
    SCOPED_TRACE(v);
    expect_update_error([&] { (void)parse_version(Json(v)); },
                        std::string("Bad version number: ") + v);
  }
}

// The scheme is matched without regard to case. Plain http passes only for the exact loopback IP:
// not localhost, not a neighbouring loopback IP, and no other scheme.
TEST(HttpsRule, AllowsPlainHttpOnlyTo127001) {
  struct Case {
    const char* url;
    bool passes;
  } cases[] = {
      {"https://example.com/m.json", true},   {"HTTPS://example.com/m.json", true},
      {"http://127.0.0.1:8080/m.json", true}, {"http://localhost/m.json", false},
      {"http://127.0.0.2/m.json", false},     {"http://example.com/m.json", false},
      {"ftp://127.0.0.1/m.json", false},      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(passes_https_rule(c.url), c.passes);
  }
  // _https is stricter than passes_https_rule: it refuses plain http even to the loopback IP the
  // rule lets through.
  EXPECT_NO_THROW(_https("HTTPS://example.com/"));
  expect_update_error([] { _https("http://127.0.0.1/"); }, HTTPS_ONLY);
}

class UpdateCheck : public testing::UpdaterTest {
 protected:
  // A manifest offering both platforms' assets.
  Json manifest(const std::string& version) {
    return Json{{"version", version},
                {"notes", "Faster fills"},
                {"mac", {{"url", "https://dl.example.com/Corvane-mac.zip"}, {"sha256", DIGEST}}},
                {"win", {{"url", "https://dl.example.com/Corvane.exe"}, {"sha256", DIGEST}}}};
  }
  // Replaces whatever reply was set at the path with a 200 carrying the manifest's JSON.
  void serve(testing::UpdateServer& server, const std::string& path, const Json& m) {
    server.set(path, body_reply(200, m.dump()));
  }
};

TEST_F(UpdateCheck, OffersOnlyAVersionNewerThanTheCurrentOne) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {
      {"v0.1.29", true},  {"0.1.28", false}, {"0.1.28.1", true},
      {"0.1.28.0", true}, {"0.1.3", false},  {"0.0.99", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    serve(*https, "/m.json", manifest(c.version));
    auto info = updater().check(https->url("/m.json"), "0.1.28");
    ASSERT_EQ(info.has_value(), c.offered);
    if (!info) continue;
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(info->notes, "Faster fills");
    EXPECT_EQ(info->url, "https://dl.example.com/Corvane-mac.zip");
    EXPECT_EQ(info->sha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  }
  // A bad version in the manifest is an error, not a silent "no update".
  serve(*https, "/m.json", manifest("1.2b"));
  expect_update_error([&] { (void)updater().check(https->url("/m.json")); },
                      "Bad version number: 1.2b");
}

// With no version argument, a manifest at APP_VERSION is not offered. A manifest without notes
// gives empty notes.
TEST_F(UpdateCheck, ComparesWithTheApplicationVersionByDefault) {
  serve(*https, "/m.json", manifest(APP_VERSION));
  EXPECT_FALSE(updater().check(https->url("/m.json")));
  Json m = manifest("0.1.29");
  m.erase("notes");
  serve(*https, "/m.json", m);
  auto info = updater().check(https->url("/m.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->notes, "");
}

// platform.key picks the manifest entry. No key, or an entry that is missing, an empty object or
// null, means no offer rather than an error.
TEST_F(UpdateCheck, OffersOnlyTheAssetOfThisPlatform) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    Json mac_asset;            // null: leave the key out
    std::string expected_url;  // empty: nothing offered
  } cases[] = {
      {"another system", std::nullopt, manifest("1.0")["mac"], ""},
      {"windows", "win", manifest("1.0")["mac"], "https://dl.example.com/Corvane.exe"},
      {"mac", "mac", manifest("1.0")["mac"], "https://dl.example.com/Corvane-mac.zip"},
      {"mac asset absent", "mac", nullptr, ""},
      {"mac asset empty", "mac", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.key = c.key;
    Json m = manifest("1.0");
    m.erase("mac");
    // A null mac_asset leaves the "mac" key out entirely.
    if (!c.mac_asset.is_null()) m["mac"] = c.mac_asset;
    serve(*https, "/m.json", m);
    auto info = updater().check(https->url("/m.json"));
    EXPECT_EQ(info ? info->url : "", c.expected_url);
  }
  Json m = manifest("1.0");
  m["mac"] = nullptr;
  serve(*https, "/m.json", m);
  EXPECT_FALSE(updater().check(https->url("/m.json")));
}

// The feed named by manifest_url is saved to feed.txt even though 0.1.20 is not offered. The later
// check with no url fetches the saved feed exactly once.
TEST_F(UpdateCheck, ANamedFeedMovesEvenWithoutAnOfferAndLaterChecksReadIt) {
  Json first = manifest("0.1.20");
  first["manifest_url"] = https->url("/moved.json");
  serve(*https, "/first.json", first);
  EXPECT_FALSE(updater().check(https->url("/first.json")));
  EXPECT_EQ(slurp(home / ".corvane/feed.txt"), https->url("/moved.json"));

  serve(*https, "/moved.json", manifest("0.1.30"));
  auto info = updater().check();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "0.1.30");
  EXPECT_EQ(https->hits("/moved.json"), 1);
}

// A manifest_url on plain http is neither written nor allowed to replace an existing feed. A saved
// plain-http feed, even on the loopback IP, reads as empty, so manifest_url falls back to the
// built-in.
TEST_F(UpdateCheck, AFeedThatIsNotHttpsIsNeitherSavedNorUsed) {
  Json m = manifest("0.1.20");
  m["manifest_url"] = http.url("/plain.json");
  serve(*https, "/m.json", m);
  (void)updater().check(https->url("/m.json"));
  EXPECT_FALSE(std::filesystem::exists(home / ".corvane/feed.txt"));

  std::filesystem::create_directories(home / ".corvane");
  std::ofstream(home / ".corvane/feed.txt") << https->url("/kept.json");
  (void)updater().check(https->url("/m.json"));
  EXPECT_EQ(slurp(home / ".corvane/feed.txt"), https->url("/kept.json"));

  std::ofstream(home / ".corvane/feed.txt") << "http://127.0.0.1:1/feed.json\n";
  EXPECT_EQ(updater().saved_feed(), "");
  EXPECT_EQ(updater().manifest_url(), UPDATE_MANIFEST_URL);
}

// The saved feed is trimmed of spaces and CR/LF, and an empty environment variable is ignored. A
// set variable wins even over the feed, and a plain-http value elsewhere makes check() throw.
TEST_F(UpdateCheck, ManifestAddressIsTheEnvironmentThenTheFeedThenTheBuiltIn) {
  Updater u = updater();
  EXPECT_EQ(u.manifest_url(), UPDATE_MANIFEST_URL);
  std::filesystem::create_directories(home / ".corvane");
  std::ofstream(home / ".corvane/feed.txt") << "  https://feed.example.com/m.json\r\n";
  EXPECT_EQ(u.manifest_url(), "https://feed.example.com/m.json");
  platform.vars[UPDATE_URL_VAR] = "";
  EXPECT_EQ(u.manifest_url(), "https://feed.example.com/m.json");
  platform.vars[UPDATE_URL_VAR] = http.url("/env.json");
  EXPECT_EQ(u.manifest_url(), http.url("/env.json"));

  // A plain http address on 127.0.0.1 from the environment is checked.
  serve(http, "/env.json", manifest("0.1.29"));
  EXPECT_TRUE(u.check());
  platform.vars[UPDATE_URL_VAR] = "http://example.com/env.json";
  expect_update_error([&] { (void)u.check(); }, HTTPS_ONLY);
}

// The asset url gets the https rule too, wherever the manifest came from.
TEST_F(UpdateCheck, AnAssetOnPlainHttpElsewhereIsRefusedEvenFromAnHttpsManifest) {
  Json m = manifest("0.1.29");
  m["mac"]["url"] = "http://dl.example.com/Corvane-mac.zip";
  serve(*https, "/m.json", m);
  expect_update_error([&] { (void)updater().check(https->url("/m.json")); }, HTTPS_ONLY);
}

// The body is read as JSON whatever the status, so a 404 carrying a manifest is still offered. A
// non-JSON body, a JSON list, or an asset without sha256 fails as CHECK_FAILED.
TEST_F(UpdateCheck, ReadsAJsonBodyWhateverTheStatusAndNothingElse) {
  struct Case {
    const char* name;
    Reply reply;
    bool offered;  // false: "Could not check for updates"
  } cases[] = {
      {"404 with an HTML page", body_reply(404, "<html>Not Found</html>", "text/html"), false},
      {"404 with a manifest", body_reply(404, manifest("0.1.29").dump()), true},
      {"200 with text", body_reply(200, "maintenance", "text/plain"), false},
      {"200 with a JSON list", body_reply(200, "[1,2]"), false},
      {"mac asset without a digest",
       body_reply(200, R"({"version":"9","mac":{"url":"https://x/y"}})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    https->set("/m.json", c.reply);
    if (c.offered)
      EXPECT_TRUE(updater().check(https->url("/m.json")));
    else
      expect_update_error([&] { (void)updater().check(https->url("/m.json")); }, CHECK_FAILED);
  }
}

TEST_F(UpdateCheck, NoReplyOrAnUntrustedCertificateCannotBeChecked) {
  serve(*https, "/m.json", manifest("0.1.29"));
  // Built straight from platform, this Updater does not trust the fixture's test certificate, so
  // the fetch fails.
  Updater untrusting(platform);  // only the system's authorities
  expect_update_error([&] { (void)untrusting.check(https->url("/m.json")); }, CHECK_FAILED);

  std::string gone;
  {
    // The server is destroyed at the end of this block, leaving a url with nothing listening.
    testing::UpdateServer closed;
    gone = closed.url("/m.json");
  }
  expect_update_error([&] { (void)updater().check(gone); }, CHECK_FAILED);

  // A server that takes the connection but never answers in time.
  Reply slow = body_reply(200, manifest("0.1.29").dump());
  // 2.5 s of delay is longer than the 1.0 s timeout passed as the third argument to check.
  slow.delay_seconds = 2.5;
  https->set("/slow.json", slow);
  expect_update_error([&] { (void)updater().check(https->url("/slow.json"), "0.1.28", 1.0); },
                      CHECK_FAILED);
}

TEST_F(UpdateCheck, AFeedThatCannotBeSavedDoesNotStopTheCheck) {
  // A file at the folder's path makes saving the feed impossible.
  std::ofstream(home / ".corvane") << "a file where the folder should be";
  Json m = manifest("0.1.29");
  m["manifest_url"] = https->url("/moved.json");
  serve(*https, "/m.json", m);
  // The offer still comes back, even though remember_feed itself throws when called directly.
  EXPECT_TRUE(updater().check(https->url("/m.json")));
  EXPECT_THROW(updater().remember_feed(https->url("/moved.json")), std::exception);
}

// A relative 301 is followed. A 302 to plain http on the loopback IP is allowed, but one to any
// other plain-http host fails before any request is sent.
TEST_F(UpdateCheck, FollowsRedirectsButNeverToPlainHttpElsewhere) {
  serve(*https, "/m.json", manifest("0.1.29"));
  https->set("/old.json", redirect_reply(301, "/m.json"));
  EXPECT_TRUE(updater().check(https->url("/old.json")));

  // To plain http on 127.0.0.1 (a test server) a redirect may go ...
  serve(http, "/m.json", manifest("0.1.29"));
  https->set("/local.json", redirect_reply(302, http.url("/m.json")));
  EXPECT_TRUE(updater().check(https->url("/local.json")));

  // ... but to plain http anywhere else it may not: nothing is fetched.
  std::string elsewhere = http.url("/m.json");
  // 9 is the length of the loopback IP text, so only the host changes to localhost and the port
  // stays the same.
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  https->set("/down.json", redirect_reply(302, elsewhere));
  int before = http.hits("/m.json");
  expect_update_error([&] { (void)updater().check(https->url("/down.json")); }, HTTPS_ONLY);
  // The unchanged hit count shows the refused redirect was never fetched.
  EXPECT_EQ(http.hits("/m.json"), before);
}

}  // namespace
}  // namespace corvane
