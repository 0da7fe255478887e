// Streaming the release file to disk while its SHA-256 digest is computed.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/url.h"
#include "updater/http_get.h"
#include "updater/updater.h"

namespace corvane {
namespace {

constexpr const char* INTERRUPTED = "The download was interrupted. Try again.";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::system_error file_error(const std::string& what, const std::filesystem::path& p) {
  return std::system_error(errno, std::generic_category(), what + " " + p.string());
}

// Writes the body to the file, hashing and counting it piece by piece.
class FileSink : public GetSink {
 public:
  FileSink(std::filesystem::path path, const ProgressFn& progress)
      : path_(std::move(path)), progress_(progress) {}

  bool on_head(long status, std::optional<uint64_t> length) override {
    if (status < 200 || status >= 300) return false;
    // An absent or zero length means the length is not known.
    total_ = length.value_or(0);
#ifdef _WIN32
    file_.reset(::_wfopen(path_.c_str(), L"wb"));
#else
    file_.reset(std::fopen(path_.c_str(), "wb"));
#endif
    if (!file_) throw file_error("Cannot create", path_);
    return true;
  }

  void on_data(std::string_view piece) override {
    if (std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size())
      throw file_error("Cannot write", path_);
    digest_.update(piece);
    count_ += piece.size();
    if (progress_ && total_ > 0)
      progress_(static_cast<double>(count_) / static_cast<double>(total_));
  }

  // Flushes and closes the file; throws the system's error when that fails.
  void finish() {
    std::FILE* f = file_.release();
    if (f != nullptr && std::fclose(f) != 0) throw file_error("Cannot write", path_);
  }

  [[nodiscard]] uint64_t count() const { return count_; }
  [[nodiscard]] uint64_t total() const { return total_; }
  [[nodiscard]] std::string hex_digest() { return digest_.hex_digest(); }

 private:
  std::filesystem::path path_;
  const ProgressFn& progress_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  Sha256 digest_;
  uint64_t count_ = 0;
  uint64_t total_ = 0;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string download_file_name(const std::string& url) {
  auto parts = parse_url(url);
  std::string path = parts ? parts->path : "";
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The name comes from the network: it must stay a plain name inside the
  // destination folder on every system (no "..", no Windows separators or
  // drive letters).
  bool plain =
      !name.empty() && name != "." && name != ".." &&
      name.find_first_of("\\:") == std::string::npos &&
      std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return plain ? name : "update.bin";
}

std::filesystem::path Updater::download(const UpdateInfo& info,
                                        const std::filesystem::path& dest_dir,
                                        const ProgressFn& progress, double timeout) const {
  const std::filesystem::path path = dest_dir / download_file_name(info.url);
  require_https_rule(info.url);

  FileSink sink(path, progress);
  try {
    update_get(info.url, ca_file_, timeout, sink);
  } catch (const TransportError&) {
    throw UpdateError(INTERRUPTED);
  }
  sink.finish();
  // curl already fails a body cut short of its Content-Length; this keeps
  // the promise even if it ever did not.
  if (sink.total() > 0 && sink.count() != sink.total()) throw UpdateError(INTERRUPTED);

  const std::string digest = sink.hex_digest();
  if (digest != lower(info.sha256)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw UpdateError(CHECKSUM_MISMATCH);
  }
  // The check already verified the signature over the manifest's digest;
  // this proves it over the file itself, whatever produced `info`, before
  // the path reaches install.
  try {
    require_release_signature(info, platform_.platform_key(), digest, release_key_);
  } catch (const UpdateError&) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    throw;
  }
  return path;
}

}  // namespace corvane
