/*
 * Tests the updater's download step against local test servers. Each test stores a reply on the
 * fixture's https or plain http server, calls download with an UpdateInfo whose digest is taken
 * from the expected body, and then checks the saved file, the progress reports, the error text and
 * whether a file is left in dest. The last test calls download_file_name directly to pin how a URL
 * becomes the saved file's name.
 */
#include <fstream>

#include "common/crypto.h"
#include "updater_fixture.h"

namespace corvane {
namespace {

using testing::body_reply;
using testing::expect_update_error;
using testing::redirect_reply;
using testing::Reply;

// The exact texts these tests expect in the UpdateError for a failed transfer and for a checksum
// mismatch.
constexpr const char* INTERRUPTED = "The download was interrupted. Try again.";
constexpr const char* MISMATCH =
    "The downloaded update did not match its checksum and was discarded.";

using testing::slurp;

// Bytes that differ from piece to piece, so a dropped or repeated piece shows.
std::string release_bytes(size_t n) {
  // Unsigned arithmetic wraps modulo 2^32, so the same n always yields the same bytes.
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The cast keeps bits 16 to 23 of x, because the low bits of this kind of generator repeat
    // quickly.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class Download : public testing::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    dest = home / "dl";
    std::filesystem::create_directories(dest);
  }
  UpdateInfo info_for(const std::string& url, const std::string& body) {
    // The digest is always sha256_hex of the body the test expects, so serving any other body
    // leads to the mismatch path.
    return UpdateInfo{"0.1.29", "", url, sha256_hex(body)};
  }
  std::filesystem::path dest;
};

TEST_F(Download, ProvesTheFileAndReportsProgressPieceByPiece) {
  // 1,000,003 bytes is 15 full pieces of 65,536 bytes (983,040) plus 16,963 bytes, so the last
  // report covers a short piece.
  const std::string body = release_bytes(1'000'003);
  https->set("/rel/Corvane-mac.zip", body_reply(200, body, "application/zip"));
  std::vector<double> progress;
  auto path = updater().download(info_for(https->url("/rel/Corvane-mac.zip"), body), dest,
                                 [&](double f) { progress.push_back(f); });
  EXPECT_EQ(path, dest / "Corvane-mac.zip");
  EXPECT_EQ(slurp(path), body);

  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  double last = 0.0;
  for (double f : progress) {
    // Strictly rising, so a report that repeats the previous fraction fails.
    EXPECT_GT(f, last);
    // Never more than one piece of 64 KiB between two reports.
    EXPECT_LE((f - last) * static_cast<double>(body.size()), 65536.0 + 1e-6);
    last = f;
  }
}

TEST_F(Download, WithoutALengthTheFileIsProvedAndNoProgressIsReported) {
  const std::string body = release_bytes(300'000);
  Reply r = body_reply(200, body, "application/octet-stream");
  // A chunked reply carries no length, so there is no total to divide by and the callback must
  // stay silent.
  r.mode = Reply::Body::chunked;
  https->set("/Corvane.exe", r);
  int calls = 0;
  auto path = updater().download(info_for(https->url("/Corvane.exe"), body), dest,
                                 [&](double) { ++calls; });
  EXPECT_EQ(slurp(path), body);
  EXPECT_EQ(calls, 0);
}

TEST_F(Download, ADigestGivenInUpperCaseStillMatches) {
  const std::string body = "release";
  http.set("/r.bin", body_reply(200, body, "application/octet-stream"));
  UpdateInfo info = info_for(http.url("/r.bin"), body);
  // The cast to unsigned char keeps std::toupper defined for any byte.
  for (auto& c : info.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(slurp(updater().download(info, dest)), body);
}

TEST_F(Download, AFailedTransferIsInterrupted) {
  const std::string body = release_bytes(200'000);
  Reply short_reply = body_reply(200, body, "application/zip");
  // The server announces the full length but sends less of the body.
  short_reply.mode = Reply::Body::cut_short;
  struct Case {
    const char* name;
    Reply reply;
    bool file_left;  // the partly written file stays
  } cases[] = {
      {"404", body_reply(404, "<html>gone</html>", "text/html"), false},
      {"500", body_reply(500, "oops", "text/plain"), false},
      {"body shorter than announced", short_reply, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first makes the exists check reflect only the current case.
    std::filesystem::remove(dest / "r.zip");
    https->set("/r.zip", c.reply);
    expect_update_error(
        [&] { (void)updater().download(info_for(https->url("/r.zip"), body), dest); }, INTERRUPTED);
    EXPECT_EQ(std::filesystem::exists(dest / "r.zip"), c.file_left);
  }
  std::string gone;
  {
    // The server leaves scope at the closing brace, so gone names an address that no server
    // answers, which must also read as an interruption.
    testing::UpdateServer closed;
    gone = closed.url("/r.zip");
  }
  expect_update_error([&] { (void)updater().download(info_for(gone, body), dest); }, INTERRUPTED);
}

TEST_F(Download, AMismatchDeletesTheFile) {
  // The body served differs from the one the digest was made from, so download must discard the
  // file it wrote.
  https->set("/r.zip", body_reply(200, "tampered", "application/zip"));
  expect_update_error(
      [&] { (void)updater().download(info_for(https->url("/r.zip"), "original"), dest); },
      MISMATCH);
  EXPECT_FALSE(std::filesystem::exists(dest / "r.zip"));
}

TEST_F(Download, RedirectsAreFollowedButNeverToPlainHttpElsewhere) {
  const std::string body = release_bytes(5000);
  https->set("/r.zip", body_reply(200, body, "application/zip"));
  // A relative redirect on the same https server, which is followed.
  https->set("/latest", redirect_reply(302, "/r.zip"));
  // The name comes from the address asked for, not from where it led.
  EXPECT_EQ(updater().download(info_for(https->url("/latest"), body), dest), dest / "latest");

  std::string elsewhere = http.url("/r.zip");
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  https->set("/down", redirect_reply(302, elsewhere));
  expect_update_error([&] { (void)updater().download(info_for(https->url("/down"), body), dest); },
                      testing::HTTPS_ONLY);
  // Zero hits shows that the redirect was refused before any request reached the plain http
  // server.
  EXPECT_EQ(http.hits("/r.zip"), 0);
}

TEST(DownloadFileName, IsThePlainLastPathSegmentOrUpdateBin) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://dl.example.com/rel/Corvane-0.1.29.zip", "Corvane-0.1.29.zip"},
      {"https://dl.example.com/rel/Corvane.exe?sig=abc#frag", "Corvane.exe"},
      {"https://dl.example.com/rel/My%20App.zip", "My%20App.zip"},
      {"https://dl.example.com/rel/", "update.bin"},
      {"https://dl.example.com", "update.bin"},
      {"https://dl.example.com/rel/..", "update.bin"},
      {"https://dl.example.com/rel/..%2F..%2Fevil", "..%2F..%2Fevil"},
      {"https://dl.example.com/rel/..\\..\\evil.exe", "update.bin"},
      {"https://dl.example.com/rel/C:evil.exe", "update.bin"},
  };
  // Query and fragment are dropped and percent escapes stay as written. An empty segment, "..", a
  // backslash or a drive colon falls back to "update.bin".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(download_file_name(c.url), c.name);
  }
}

}  // namespace
}  // namespace corvane
