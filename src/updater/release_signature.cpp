// The statement a release signature covers, and its verification.
#include "updater/release_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/crypto.h"

namespace corvane {
namespace {

constexpr size_t PUBLIC_KEY_BYTES = 32;
constexpr size_t SIGNATURE_BYTES = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url without padding, accepted only in the one form that encoding
// the bytes again gives back: a signature has exactly one spelling.
std::optional<std::vector<uint8_t>> decode_base64url(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<uint8_t>(bits >> nbits));
      bits &= (1u << nbits) - 1;
    }
  }
  if (base64url(out) != text) return std::nullopt;
  return out;
}

bool plain_field(const std::string& s) {
  return !s.empty() &&
         std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

std::string built_in_release_key() {
#ifdef CORVANE_RELEASE_PUBKEY
  return CORVANE_RELEASE_PUBKEY;
#else
  return "";
#endif
}

std::optional<std::string> release_statement(const std::string& version,
                                             const std::string& platform,
                                             const std::string& file_name,
                                             const std::string& sha256) {
  if (!plain_field(version) || !plain_field(platform) || !plain_field(file_name))
    return std::nullopt;
  if (sha256.size() != 64 || !std::all_of(sha256.begin(), sha256.end(),
                                          [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return std::nullopt;
  std::string digest = sha256;
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "corvane-release-v1\nversion " + version + "\nplatform " + platform + "\nfile " +
         file_name + "\nsha256 " + digest + "\n";
}

bool release_signature_valid(const std::string& public_key, const std::string& statement,
                             const std::string& signature) {
  auto key = decode_base64url(public_key);
  auto sig = decode_base64url(signature);
  if (!key || key->size() != PUBLIC_KEY_BYTES || !sig || sig->size() != SIGNATURE_BYTES)
    return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named, and the whole
  // statement goes in at once.
  bool valid = pkey && ctx &&
               EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                reinterpret_cast<const unsigned char*>(statement.data()),
                                statement.size()) == 1;
  // A refused signature leaves OpenSSL's reasons on this thread's error
  // queue; they would only confuse whoever reads it next.
  ERR_clear_error();
  return valid;
}

}  // namespace corvane
