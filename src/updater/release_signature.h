// Release signatures. The maker signs every release with an Ed25519 key that
// stays offline; a build that carries the matching public key installs only
// releases that key has signed, so whoever controls the update server (or
// its certificate) can no longer hand a client a file of their choice.
//
// A signature covers a short statement naming the version, the platform
// key, the asset's file name and its SHA-256 digest, so it cannot be moved
// to an older release, to the other platform or to another file. It travels
// in the manifest as the asset's member "signature" (base64url), which
// readers that do not know it ignore.
//
// Keys and signatures are passed as base64url text (the public key is the
// raw 32 bytes, the signature the raw 64 bytes). Every function here is
// pure and may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// The one refusal of a build that carries a release key.
inline constexpr const char* NOT_SIGNED = "The update is not signed by Corvane's release key";

// The release key this program was built with, or "" for a build without
// one (development builds), which installs unsigned releases as before.
std::string built_in_release_key();

// The text a release signature covers: the line "corvane-release-v1", then
// one line each for the version, the platform key, the file name and the
// digest (lower-case hexadecimal), every line ended by a line feed. Nullopt
// when a field is empty or holds a control character (a line break in one
// field could make two different releases read the same), or the digest is
// not 64 hexadecimal digits.
std::optional<std::string> release_statement(const std::string& version,
                                             const std::string& platform,
                                             const std::string& file_name,
                                             const std::string& sha256);

// True when `signature` is a valid Ed25519 signature of `statement` made by
// the private half of `public_key`. Anything malformed (not base64url in
// its one canonical form, wrong length, not a key) is simply not valid.
bool release_signature_valid(const std::string& public_key, const std::string& statement,
                             const std::string& signature);

// The maker's side, used by the signing tool and by tests; the application
// never holds a private key. `private_key_pem` is an Ed25519 private key in
// PEM form (as `openssl genpkey -algorithm ed25519` writes it). Both throw
// std::runtime_error when it is not one.
std::string sign_release_statement(const std::string& private_key_pem,
                                   const std::string& statement);
std::string release_public_key(const std::string& private_key_pem);

}  // namespace corvane
