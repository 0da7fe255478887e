// Hashes, secure random bytes and URL-safe Base64, on OpenSSL's libcrypto.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string sha1_hex(std::string_view data);
std::vector<uint8_t> sha1(std::string_view data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex_digest();

 private:
  void* ctx_;
};

// Cryptographically secure random bytes; throws when the source fails.
std::vector<uint8_t> random_bytes(size_t n);

// URL-safe Base64 (RFC 4648 section 5) without padding.
std::string base64url(const std::vector<uint8_t>& bytes);

// Compares two strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvane
