// libFuzzer target: arbitrary bytes as an update manifest, read for both
// platforms. Only UpdateError may come out; anything else is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "updater/updater.h"

using namespace corvane;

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
    try {
      (void)manifest_offer(manifest, "0.1.28", std::string(key));
    } catch (const UpdateError&) {
    }
  }
  return 0;
}
