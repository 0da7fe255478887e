// Version rules, the update address rule, the feed file and the manifest check.
#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/url.h"
#include "updater/http_get.h"
#include "updater/updater.h"

namespace corvane {
namespace {

constexpr const char* HTTPS_ONLY = "Updates must come from an https address";
constexpr const char* CHECK_FAILED = "Could not check for updates";
// No honest manifest comes near this; a larger reply is not a manifest.
constexpr size_t MAX_MANIFEST_BYTES = 1024 * 1024;

std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool is_https(const std::string& url) {
  auto parts = parse_url(url);
  return parts && parts->scheme == "https";
}

bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Collects the manifest body, whatever the reply's status.
class ManifestSink : public GetSink {
 public:
  bool on_head(long /*status*/, std::optional<uint64_t> /*length*/) override { return true; }
  void on_data(std::string_view piece) override {
    if (body.size() + piece.size() > MAX_MANIFEST_BYTES) throw UpdateError(CHECK_FAILED);
    body.append(piece);
  }
  std::string body;
};

// Replaces the feed file in one step. The temporary name is unique, so two
// checks saving the feed at once never write into each other's file and a
// reader finds a whole address, old or new.
void write_feed(const std::filesystem::path& path, const std::string& url) {
  namespace fs = std::filesystem;
  fs::create_directories(path.parent_path());
  fs::path tmp = path;
  // Built piece by piece: GCC 12 warns falsely about "." + std::string.
  std::string suffix = ".";
  suffix += base64url(random_bytes(6));
  suffix += ".tmp";
  tmp += suffix;
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << url;
  out.close();
  std::error_code ec;
  if (!out) {
    fs::remove(tmp, ec);
    throw fs::filesystem_error("Cannot write", tmp, std::make_error_code(std::errc::io_error));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("Cannot replace", path, ec);
  }
}

}  // namespace

std::vector<uint64_t> parse_version(const Json& v) {
  const std::string given = v.is_string() ? v.get<std::string>() : v.dump();
  const auto bad = [&] { return UpdateError("Bad version number: " + given); };
  std::string text = strip(given);
  const size_t first = text.find_first_not_of('v');
  text = first == std::string::npos ? "" : text.substr(first);
  std::vector<uint64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string piece =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (piece.empty()) throw bad();
    uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') throw bad();
      if (n > (UINT64_MAX - 9) / 10) throw bad();  // beyond any real version number
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    out.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

std::optional<std::string> platform_key() {
#if defined(__APPLE__)
  return "mac";
#elif defined(_WIN32)
  return "win";
#else
  return std::nullopt;
#endif
}

void _https(const std::string& url) {
  if (!is_https(url)) throw UpdateError(HTTPS_ONLY);
}

bool passes_https_rule(const std::string& url) {
  auto parts = parse_url(url);
  if (!parts) return false;
  return parts->scheme == "https" || (parts->scheme == "http" && parts->host == "127.0.0.1");
}

void require_https_rule(const std::string& url) {
  if (!passes_https_rule(url)) throw UpdateError(HTTPS_ONLY);
}

Updater::Updater(Platform& platform, std::string ca_file, std::string release_key)
    : platform_(platform), ca_file_(std::move(ca_file)), release_key_(std::move(release_key)) {}

std::filesystem::path Updater::feed_file() const {
  return platform_.home_dir() / ".corvane" / "feed.txt";
}

std::string Updater::saved_feed() const {
  std::ifstream in(feed_file(), std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return "";
  std::string url = strip(ss.str());
  return is_https(url) ? url : "";
}

void Updater::remember_feed(const std::string& url) const {
  if (!is_https(url) || url == saved_feed()) return;
  write_feed(feed_file(), url);
}

std::string Updater::manifest_url() const {
  if (auto v = platform_.env(UPDATE_URL_VAR); v && !v->empty()) return *v;
  if (std::string feed = saved_feed(); !feed.empty()) return feed;
  return UPDATE_MANIFEST_URL;
}

std::optional<UpdateInfo> Updater::check(const std::string& url, const std::string& current,
                                         double timeout) const {
  const std::string address = url.empty() ? manifest_url() : url;
  require_https_rule(address);

  ManifestSink sink;
  try {
    update_get(address, ca_file_, timeout, sink);
  } catch (const TransportError&) {
    throw UpdateError(CHECK_FAILED);
  }
  Json manifest = parse_manifest(sink.body);
  if (std::string feed = manifest_feed(manifest); !feed.empty()) {
    try {
      remember_feed(feed);
    } catch (const std::exception&) {
      // The feed only steers later checks; this check can still answer,
      // and the next one that finds the address tries to save it again.
    }
  }
  return manifest_offer(manifest, current, platform_.platform_key(), release_key_);
}

Json parse_manifest(const std::string& body) {
  Json manifest = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // A reply that is not a manifest at all (an error page that happens to be
  // JSON, a list) is treated like one that is not JSON.
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("version"))
    throw UpdateError(CHECK_FAILED);
  return manifest;
}

std::string manifest_feed(const Json& manifest) {
  const Json* feed = member(manifest, "manifest_url");
  return feed && feed->is_string() ? feed->get<std::string>() : "";
}

std::optional<UpdateInfo> manifest_offer(const Json& manifest, const std::string& current,
                                         const std::optional<std::string>& key,
                                         const std::string& release_key) {
  if (!(parse_version(manifest.at("version")) > parse_version(current))) return std::nullopt;
  if (!key) return std::nullopt;
  std::optional<UpdateInfo> info = manifest_asset(manifest, *key);
  if (info) require_release_signature(*info, key, info->sha256, release_key);
  return info;
}

std::optional<UpdateInfo> manifest_asset(const Json& manifest, const std::string& key) {
  const Json* asset = member(manifest, key);
  if (asset == nullptr || !truthy(*asset)) return std::nullopt;
  // An asset that cannot be downloaded and proved is the maker's mistake;
  // offering it would only fail later, in the middle of an install.
  if (!asset->is_object()) throw UpdateError(CHECK_FAILED);
  const Json* asset_url = member(*asset, "url");
  const Json* digest = member(*asset, "sha256");
  if (asset_url == nullptr || !asset_url->is_string() || digest == nullptr ||
      !digest->is_string() || !is_sha256_hex(digest->get<std::string>()))
    throw UpdateError(CHECK_FAILED);
  require_https_rule(asset_url->get<std::string>());

  UpdateInfo info;
  info.version = manifest.at("version").is_string() ? manifest.at("version").get<std::string>()
                                                    : manifest.at("version").dump();
  info.notes = str_or(manifest, "notes");
  info.url = asset_url->get<std::string>();
  info.sha256 = lower(digest->get<std::string>());
  info.signature = str_or(*asset, "signature");
  return info;
}

void require_release_signature(const UpdateInfo& info, const std::optional<std::string>& key,
                               const std::string& sha256, const std::string& release_key) {
  if (release_key.empty()) return;
  // The file name is the one the download will be saved and installed
  // under, so the maker signs exactly what lands on the user's disk.
  std::optional<std::string> statement =
      key ? release_statement(info.version, *key, download_file_name(info.url), sha256)
          : std::nullopt;
  if (!statement || !release_signature_valid(release_key, *statement, info.signature))
    throw UpdateError(NOT_SIGNED);
}

}  // namespace corvane
