// Release signatures: a build with a release key installs only what that
// key signed, for this version, platform and file; the release scripts make
// a key and sign a manifest that the application's verifier accepts.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "updater_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::body_reply;

// An Ed25519 private key in PEM form, made fresh for the test run.
std::string new_private_key() {
  // The unique_ptr deleters free the key and the BIO on every path, including the throw below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // A null cipher writes the PEM unencrypted.
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot make a test key");
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so it is copied into a string before bio is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Runs a shell command; its exit status, with its standard output in `out`.
int run(const std::string& command, std::string* out = nullptr) {
  // Only standard output is read; callers send standard error to /dev/null.
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[256];
  // fread returns 0 at the end of the stream or on an error, which ends the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  int status = ::pclose(p);
  if (out != nullptr) *out = text;
  // A failed popen and a shell that ended through a signal both give -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SignedUpdate : public testing::UpdaterTest {
 protected:
  // Both keys are made once per suite and kept on the heap until TearDownTestSuite. The other key
  // signs statements that a build holding the release key must reject.
  static void SetUpTestSuite() {
    UpdaterTest::SetUpTestSuite();
    release_key_pem_ = new std::string(new_private_key());
    other_key_pem_ = new std::string(new_private_key());
  }
  static void TearDownTestSuite() {
    delete release_key_pem_;
    delete other_key_pem_;
    UpdaterTest::TearDownTestSuite();
  }

  void SetUp() override {
    UpdaterTest::SetUp();
    // The build under test trusts the public half of the release key.
    public_key = release_public_key(*release_key_pem_);
    dest = home / "dl";
    apps = home / "Applications";
    fs::create_directories(dest);
    fs::create_directories(apps / "Corvane.app/Contents/MacOS");
    platform.exe = apps / "Corvane.app/Contents/MacOS/Corvane";
    // Plays ditto: the archive holds the new bundle.
    platform.on_run = [](const std::vector<std::string>& argv) {
      fs::create_directories(fs::path(argv.back()) / "Corvane.app/Contents");
      return 0;
    };
  }

  static std::string sign(const std::string& pem, const std::string& version,
                          const std::string& key, const std::string& file,
                          const std::string& digest) {
    auto statement = release_statement(version, key, file, digest);
    // release_statement gives no value for fields it refuses (see the ReleaseStatement test), and
    // signing is then impossible.
    if (!statement) throw std::runtime_error("no statement");
    return sign_release_statement(pem, *statement);
  }

  // What an attempt to update left behind: the error ("" when it installed).
  std::string check_download_install(Updater& u) {
    try {
      auto info = u.check(https->url("/m.json"), "0.1.28");
      if (!info) return "nothing offered";
      u.install(u.download(*info, dest));
      return "";
    } catch (const UpdateError& e) {
      return e.what();
    }
  }

  static inline std::string* release_key_pem_ = nullptr;
  static inline std::string* other_key_pem_ = nullptr;
  std::string public_key;
  fs::path dest, apps;
};

TEST_F(SignedUpdate, OnlyAReleaseTheKeySignedForThisVersionPlatformAndFileIsInstalled) {
  const std::string release = "the signed release";
  const std::string swapped = "another file altogether";
  const std::string digest = sha256_hex(release);

  // What the server hands out and what the signature was made over.
  struct Release {
    std::string served;
    std::string manifest_digest;
    std::string signed_version = "0.1.29", signed_platform = "mac", signed_file = "Corvane-mac.zip",
                signed_digest;
    bool by_other_key = false;
    std::optional<std::string> signature_instead;  // written as it stands
    bool no_signature = false;
    bool build_without_key = false;
  };
  struct Case {
    const char* name;
    std::function<void(Release&)> change;
    const char* error;  // "" when it installs
  } cases[] = {
      {"signed by the release key", [](Release&) {}, ""},
      {"build without a key takes an unsigned manifest",
       [](Release& r) {
         r.no_signature = true;
         r.build_without_key = true;
       },
       ""},
      {"signed by another key", [](Release& r) { r.by_other_key = true; }, NOT_SIGNED},
      {"signature of an older version", [](Release& r) { r.signed_version = "0.1.27"; },
       NOT_SIGNED},
      {"signature of the other platform", [](Release& r) { r.signed_platform = "win"; },
       NOT_SIGNED},
      {"signature of another file", [](Release& r) { r.signed_file = "Corvane-beta.zip"; },
       NOT_SIGNED},
      {"no signature", [](Release& r) { r.no_signature = true; }, NOT_SIGNED},
      {"signature that is not base64url",
       [](Release& r) { r.signature_instead = "not a signature"; }, NOT_SIGNED},
      {"file and digest swapped under the old signature",
       [&](Release& r) {
         r.served = swapped;
         r.manifest_digest = sha256_hex(swapped);
       },
       NOT_SIGNED},
      {"file swapped under the signed digest", [&](Release& r) { r.served = swapped; },
       CHECKSUM_MISMATCH},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r;
    r.served = release;
    // The served file and both digests start out matching the real release.
    r.manifest_digest = r.signed_digest = digest;
    c.change(r);
    Json asset{{"url", https->url("/rel/Corvane-mac.zip")}, {"sha256", r.manifest_digest}};
    if (!r.no_signature)
      asset["signature"] = r.signature_instead.value_or(
          sign(r.by_other_key ? *other_key_pem_ : *release_key_pem_, r.signed_version,
               r.signed_platform, r.signed_file, r.signed_digest));
    https->set("/m.json", body_reply(200, Json{{"version", "0.1.29"}, {"mac", asset}}.dump()));
    https->set("/rel/Corvane-mac.zip", body_reply(200, r.served, "application/zip"));
    // The platform is shared across cases, so its records are cleared to count only this case's
    // runs, starts and exits.
    platform.runs.clear();
    platform.started.clear();
    platform.exits = 0;

    // An empty public key builds an Updater that accepts unsigned manifests.
    Updater u(platform, ca_file(), r.build_without_key ? "" : public_key);
    const std::string error = check_download_install(u);

    EXPECT_EQ(error, c.error);
    const bool installed = error.empty();
    EXPECT_EQ(platform.exits, installed ? 1 : 0);
    EXPECT_EQ(platform.started.size(), installed ? 1u : 0u);
    // A rejected signature stops check or download before ditto runs, and a checksum mismatch
    // deletes the file, so dest must be empty in both cases.
    if (!installed) {
      // Refused before anything was unpacked, and no download is left.
      EXPECT_TRUE(platform.runs.empty());
      EXPECT_TRUE(fs::is_empty(dest));
    }
    // dest is rebuilt so that one case's file cannot satisfy the next case's checks.
    fs::remove_all(dest);
    fs::create_directories(dest);
  }
}

TEST_F(SignedUpdate, TheDownloadIsVerifiedOverItsOwnDigestWhateverMadeTheOffer) {
  // An UpdateInfo that did not come from a verified check, such as one kept
  // from an earlier offer, is proved again before its path is handed on.
  const std::string release = "the signed release";
  const std::string digest = sha256_hex(release);
  https->set("/rel/Corvane-mac.zip", body_reply(200, release, "application/zip"));
  // Built by hand, so no verified check vouches for it; download must check the signature itself.
  UpdateInfo info{"0.1.29", "", https->url("/rel/Corvane-mac.zip"), digest};
  Updater u(platform, ca_file(), public_key);

  for (const std::string& signature :
       {std::string(), sign(*release_key_pem_, "0.1.30", "mac", "Corvane-mac.zip", digest)}) {
    info.signature = signature;
    testing::expect_update_error([&] { (void)u.download(info, dest); }, NOT_SIGNED);
    EXPECT_FALSE(fs::exists(dest / "Corvane-mac.zip"));
  }
  info.signature = sign(*release_key_pem_, "0.1.29", "mac", "Corvane-mac.zip", digest);
  EXPECT_EQ(testing::slurp(u.download(info, dest)), release);
}

TEST(ReleaseStatement, AFieldThatCouldReadAsAnotherLineCannotBeSigned) {
  // 64 hex characters, the length of a SHA-256 digest.
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    std::string version, platform, file, sha256;
  } cases[] = {
      {"line break in the version", "0.1.29\nplatform win", "mac", "C.zip", digest},
      {"carriage return in the file name", "0.1.29", "mac", "C.zip\r", digest},
      {"empty platform", "0.1.29", "", "C.zip", digest},
      {"short digest", "0.1.29", "mac", "C.zip", digest.substr(1)},
      {"digest that is not hexadecimal", "0.1.29", "mac", "C.zip", std::string(64, 'g')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(release_statement(c.version, c.platform, c.file, c.sha256));
  }
  // The manifest may give its digest in either case; both sign the same.
  EXPECT_EQ(release_statement("0.1.29", "mac", "C.zip", std::string(64, 'A')),
            release_statement("0.1.29", "mac", "C.zip", digest));
}

TEST_F(SignedUpdate, TheReleaseScriptsMakeAKeyAndSignAManifestTheApplicationVerifies) {
  const fs::path src = testing::source_dir();
  const fs::path key = home / "keys" / "release.pem";
  fs::create_directories(key.parent_path());
  std::string printed;
  ASSERT_EQ(
      run("'" + (src / "scripts/release-keygen").string() + "' '" + key.string() + "' 2>/dev/null",
          &printed),
      0);
  // The keygen script prints the public key as the first line of its standard output.
  const std::string pub = printed.substr(0, printed.find('\n'));
  // The private key file must be readable and writable by its owner only (0600).
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(pub, release_public_key(read_file(key)));
  // A second run never replaces the key.
  const std::string first_key = read_file(key);
  // A second run must fail and leave the existing file byte for byte.
  EXPECT_NE(
      run("'" + (src / "scripts/release-keygen").string() + "' '" + key.string() + "' 2>/dev/null"),
      0);
  EXPECT_EQ(read_file(key), first_key);

  const fs::path out = home / "release";
  const std::string mac_zip = "mac archive", win_exe = "windows program";
  write_file_atomic(out / "Corvane-mac.zip", mac_zip, 0644, false);
  write_file_atomic(out / "Corvane.exe", win_exe, 0644, false);
  const Json unsigned_manifest{
      {"version", "0.1.29"},
      {"notes", "Signed at last"},
      {"mac", {{"url", https->url("/rel/Corvane-mac.zip")}, {"sha256", sha256_hex(mac_zip)}}},
      {"win", {{"url", https->url("/rel/Corvane.exe")}, {"sha256", sha256_hex(win_exe)}}}};
  const fs::path manifest = out / "manifest.json";
  // CORVANE_SIGN_TOOL must be a string literal to join the literals around it.
  const std::string sign_cmd = "CORVANE_SIGN_TOOL='" CORVANE_SIGN_TOOL "' '" +
                               (src / "scripts/sign-release").string() + "' '" + manifest.string() +
                               "' '" + key.string() + "' '" + (out / "Corvane-mac.zip").string() +
                               "' '" + (out / "Corvane.exe").string() + "' >/dev/null 2>&1";

  // A release file that does not match its asset's digest is not signed,
  // and the manifest is left as it was.
  write_file_atomic(manifest, unsigned_manifest.dump(), 0644, false);
  write_file_atomic(out / "Corvane.exe", "a different build", 0644, false);
  // With the exe's digest wrong, sign-release must fail without rewriting the manifest.
  EXPECT_NE(run(sign_cmd), 0);
  EXPECT_EQ(read_file(manifest), unsigned_manifest.dump());

  write_file_atomic(out / "Corvane.exe", win_exe, 0644, false);
  ASSERT_EQ(run(sign_cmd), 0);
  const std::string signed_body = read_file(manifest);
  https->set("/m.json", body_reply(200, signed_body));
  https->set("/rel/Corvane-mac.zip", body_reply(200, mac_zip, "application/zip"));
  https->set("/rel/Corvane.exe", body_reply(200, win_exe, "application/octet-stream"));

  // The same signed manifest must serve both platforms, each with its own asset and file.
  for (const char* key_name : {"mac", "win"}) {
    SCOPED_TRACE(key_name);
    platform.key = key_name;
    Updater u(platform, ca_file(), pub);
    auto info = u.check(https->url("/m.json"), "0.1.28");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->notes, "Signed at last");
    auto file = u.download(*info, dest);
    EXPECT_EQ(testing::slurp(file), key_name == std::string("mac") ? mac_zip : win_exe);
  }
  // Signed by this key and no other.
  Updater stranger(platform, ca_file(), release_public_key(*other_key_pem_));
  testing::expect_update_error([&] { (void)stranger.check(https->url("/m.json"), "0.1.28"); },
                               NOT_SIGNED);
}

}  // namespace
}  // namespace corvane
