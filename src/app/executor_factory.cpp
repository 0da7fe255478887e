#include "app/executor_factory.h"

#include <unistd.h>

#include "common/crypto.h"
#include "common/errors.h"

namespace corvane {

int tws_client_id(std::string_view host_name) {
  // The remainder of a big-endian number, one byte at a time.
  unsigned remainder = 0;
  for (uint8_t byte : sha1(host_name)) remainder = (remainder * 256 + byte) % 978;
  return 21 + static_cast<int>(remainder);
}

std::string this_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

std::unique_ptr<Executor> make_broker_executor(const std::string& /*host*/,
                                               const std::vector<int>& /*ports*/, int /*client_id*/,
                                               const std::string& /*account*/) {
  // The TWS executor is wired in here once its library lands; until then a
  // real start says plainly that only simulated trading is available.
  throw ValidationError(
      "Trading through TWS is not available in this build. Start with --dry-run or try the "
      "demo.");
}

}  // namespace corvane
