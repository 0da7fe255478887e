// A throw-away certificate authority and server certificate for 127.0.0.1,
// made with the openssl command at test time, for HTTPS fakes.
#pragma once

#include <filesystem>

namespace corvane::testing {

struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  // A certificate for 127.0.0.1 that expired, signed by the same authority.
  std::filesystem::path expired_cert;
};

// Writes the files into `dir`; throws when openssl fails.
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace corvane::testing
