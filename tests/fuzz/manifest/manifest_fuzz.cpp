// libFuzzer target: arbitrary bytes as an update manifest, read for both
// platforms, by a build without a release key and by one with a key. Only
// UpdateError may come out; anything else is a bug. A release the key
// accepts must be the very release that a build without a key offers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/errors.h"
#include "updater/updater.h"

using namespace corvane;

namespace {

// The seed "signed" in the corpus carries valid signatures by this key's
// private half (made for the seed and thrown away), so the fuzzer starts
// from a manifest that verifies.
constexpr const char* SEED_KEY = "IZcmNKNYL6Ubm0cPzi-e0aqTtPikQ-HpAEJdmFIdXSk";

std::optional<UpdateInfo> offer(const Json& manifest, const char* key,
                                const std::string& release_key) {
  try {
    return manifest_offer(manifest, "0.1.28", std::string(key), release_key);
  } catch (const UpdateError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  Json manifest;
  try {
    manifest = parse_manifest(body);
  } catch (const UpdateError&) {
    return 0;
  }
  (void)manifest_feed(manifest);
  for (const char* key : {"mac", "win"}) {
    std::optional<UpdateInfo> plain = offer(manifest, key, "");
    std::optional<UpdateInfo> verified = offer(manifest, key, SEED_KEY);
    if (verified && (!plain || plain->version != verified->version || plain->url != verified->url ||
                     plain->sha256 != verified->sha256 || plain->signature != verified->signature))
      std::abort();
  }
  return 0;
}
