// libFuzzer target: arbitrary bytes as the body of a settings update, the
// way the control API hands it to the controller. A refusal must be a
// ValidationError that changes nothing; an accepted update must leave
// settings that still read back from config.json.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/controller.h"
#include "common/atomic_file.h"
#include "common/errors.h"

using namespace corvane;

namespace {

std::filesystem::path folder() {
  // tmpfs when there is one: every accepted update writes config.json.
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string t = base + "/corvane-fuzz-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::filesystem::path dir = folder();
  static ControllerOptions options = [] {
    ControllerOptions o;
    o.sync_state = false;
    return o;
  }();
  static Controller controller(dir, /*dry_run=*/true, 1000.0, options);
  static const bool first_save = (controller.save(), true);
  (void)first_save;

  Json body = Json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return 0;  // the API answers 400 itself
  std::string before = read_file(dir / "config.json");
  try {
    controller.update(body);
  } catch (const ValidationError&) {
    // A refused update changes nothing.
    if (read_file(dir / "config.json") != before) std::abort();
    return 0;
  }
  // What was saved must load again as a JSON object.
  Json saved = Json::parse(read_file(dir / "config.json"), nullptr, false);
  if (saved.is_discarded() || !saved.is_object()) std::abort();
  return 0;
}
