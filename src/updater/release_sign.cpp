// The maker's side of release signatures: signing with the private key.
// Kept in a file of its own so that the application, which only verifies,
// does not link it.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/crypto.h"
#include "updater/release_signature.h"

namespace corvane {
namespace {

// Each deleter frees its OpenSSL object on every path, including the throws below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey read_private_key(const std::string& pem) {
  // The memory BIO reads the PEM text in place, without copying it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Clears the queue whether or not the read failed, so a failure leaves no stale reasons for
  // later OpenSSL calls on this thread.
  ERR_clear_error();
  // The type check makes an RSA or EC key in PEM form get refused instead of used for signing.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error("not an Ed25519 private key in PEM form");
  return key;
}

}  // namespace

std::string sign_release_statement(const std::string& private_key_pem,
                                   const std::string& statement) {
  Pkey key = read_private_key(private_key_pem);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  // For Ed25519 the init names no digest, and only the one-shot DigestSign works because the
  // message cannot be fed in parts.
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx.get(), sig.data(), &len,
                           reinterpret_cast<const unsigned char*>(statement.data()),
                           statement.size()) == 1;
  ERR_clear_error();
  // An Ed25519 signature is always 64 bytes, so any other length counts as failure.
  if (!ok || len != sig.size()) throw std::runtime_error("signing failed");
  return base64url(sig);
}

std::string release_public_key(const std::string& private_key_pem) {
  Pkey key = read_private_key(private_key_pem);
  std::vector<uint8_t> raw(32);
  size_t len = raw.size();
  // The raw 32-byte key, not the PEM form, is what release_signature_valid expects after decoding
  // the base64url text.
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len) != 1 || len != raw.size()) {
    ERR_clear_error();
    throw std::runtime_error("cannot read the public key");
  }
  return base64url(raw);
}

}  // namespace corvane
