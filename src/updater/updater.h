// The self-updater: reads the update manifest, remembers the feed address
// that a manifest names, downloads a release while proving its SHA-256
// digest (and, in a build that carries a release key, its signature), and
// hands the running application over to the new version.
//
// An Updater keeps only its configuration (the platform, the trusted
// authorities and the release key), never any state of a check, so one
// object may serve the update loop, request threads and the install worker
// at the same time.
// Its one lasting state is the feed file in the home folder. Every failure
// it reports itself is an UpdateError whose text is written for the user;
// file and process failures reach the caller as the system's own errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/version.h"
#include "updater/platform.h"
#include "updater/release_signature.h"

namespace corvane {

// The built-in manifest address, used when neither the environment nor the
// feed file names another.
inline constexpr const char* UPDATE_MANIFEST_URL =
    "https://master.corvane.app/updates/manifest.json";
// Environment variable that names the manifest address, ahead of everything.
inline constexpr const char* UPDATE_URL_VAR = "CORVANE_UPDATE_URL";
// Waits (connect, and each wait for data) in seconds.
inline constexpr double CHECK_TIMEOUT = 8.0;
inline constexpr double DOWNLOAD_TIMEOUT = 30.0;
// The download is copied, hashed and counted in pieces of at most this size.
inline constexpr size_t DOWNLOAD_PIECE = 65536;

// The message of a download whose digest differs from the manifest's; the
// update workflow tries once more only after this failure.
inline constexpr const char* CHECKSUM_MISMATCH =
    "The downloaded update did not match its checksum and was discarded.";

// What a check found: a newer release for this platform.
struct UpdateInfo {
  std::string version;  // the manifest's version, unchanged
  std::string notes;    // empty when the manifest has none
  std::string url;      // the platform asset's address
  std::string sha256;   // the asset's digest, lower-case hexadecimal
  // The asset's release signature (base64url), "" when it has none.
  std::string signature{};
};

// A version value (string or number) as its sequence of numbers: white
// space and leading "v"s dropped, split at ".". Throws UpdateError
// "Bad version number: {v}" when a piece is not a whole decimal number.
std::vector<uint64_t> parse_version(const Json& v);

// The manifest in a reply body; UpdateError "Could not check for updates"
// unless it is a JSON object with a version.
Json parse_manifest(const std::string& body);
// The feed address a manifest names, or "".
std::string manifest_feed(const Json& manifest);
// The release a manifest offers to `current` on the platform `key`: nothing
// when it is not newer or has no asset for the platform; UpdateError when the
// asset cannot be downloaded and proved, or NOT_SIGNED when `release_key` is
// not "" and did not sign the asset.
std::optional<UpdateInfo> manifest_offer(const Json& manifest, const std::string& current,
                                         const std::optional<std::string>& key,
                                         const std::string& release_key);

// The release a manifest names for the platform `key`, whatever its version
// and without looking at its signature (the signing tool starts from it):
// nothing when the asset is absent, null or empty; UpdateError when it
// cannot be downloaded and proved.
std::optional<UpdateInfo> manifest_asset(const Json& manifest, const std::string& key);

// Throws UpdateError NOT_SIGNED unless `release_key` signed `info` as the
// release for the platform `key` whose file has the digest `sha256`. A
// `release_key` of "" accepts everything (a build without a key).
void require_release_signature(const UpdateInfo& info, const std::optional<std::string>& key,
                               const std::string& sha256, const std::string& release_key);

// The platform key of the system this was built for: "mac", "win" or nullopt.
std::optional<std::string> platform_key();

// Throws UpdateError "Updates must come from an https address" unless the
// address's scheme is https.
void _https(const std::string& url);
// The rule every update address must pass: https, or plain http to exactly
// 127.0.0.1 (a test server on this computer).
[[nodiscard]] bool passes_https_rule(const std::string& url);
// Throws the same UpdateError as _https when `url` fails the rule.
void require_https_rule(const std::string& url);

// Name under which `download` saves the asset at `url`: the last segment of
// its path as it stands (not percent-decoded), or "update.bin" when that is
// empty or would not be a plain file name.
std::string download_file_name(const std::string& url);

using ProgressFn = std::function<void(double)>;

class Updater {
 public:
  // `ca_file` adds a certificate authority to trust for https (tests use a
  // throw-away one); certificates are always verified. `release_key` is
  // the public key that releases must be signed with, "" for none; tests
  // hand in a key of their own.
  explicit Updater(Platform& platform, std::string ca_file = "",
                   std::string release_key = built_in_release_key());

  // feed.txt in the folder .corvane of the home folder.
  [[nodiscard]] std::filesystem::path feed_file() const;
  // The https address in the feed file, or "" when it is missing,
  // unreadable or not https.
  [[nodiscard]] std::string saved_feed() const;
  // Saves an https address as the feed; anything else is ignored. Throws
  // the system's error when the file cannot be written.
  void remember_feed(const std::string& url) const;
  // CORVANE_UPDATE_URL when set and not empty, else the saved feed, else
  // UPDATE_MANIFEST_URL.
  [[nodiscard]] std::string manifest_url() const;

  // Reads the manifest at `url` ("" = manifest_url()) and answers the newer
  // release for this platform, or nullopt. Throws UpdateError, NOT_SIGNED
  // for a newer release that the release key did not sign.
  [[nodiscard]] std::optional<UpdateInfo> check(const std::string& url = "",
                                                const std::string& current = APP_VERSION,
                                                double timeout = CHECK_TIMEOUT) const;

  // Downloads the release into `dest_dir` and proves it against
  // info.sha256; returns the file's path. `progress` gets bytes written ÷
  // announced length after each piece, only when the length is announced.
  // Throws UpdateError for a failed transfer or a digest mismatch (the file
  // is then deleted), the system's error when the file cannot be written.
  // With a release key, the signature is verified once more over the
  // digest of the file as it was downloaded, and a release the key did not
  // sign is deleted with NOT_SIGNED: the path it returns is what install
  // puts in place.
  std::filesystem::path download(const UpdateInfo& info, const std::filesystem::path& dest_dir,
                                 const ProgressFn& progress = {},
                                 double timeout = DOWNLOAD_TIMEOUT) const;

  // Hands the downloaded release to a swap script and ends the process.
  // Does not return on success (except with a test platform, whose
  // exit_now returns). Throws UpdateError or the system's error, with the
  // running application untouched.
  void install(const std::filesystem::path& file) const;

 private:
  void _install_mac(const std::filesystem::path& file) const;
  void _install_win(const std::filesystem::path& file) const;

  Platform& platform_;
  std::string ca_file_;
  std::string release_key_;
};

}  // namespace corvane
