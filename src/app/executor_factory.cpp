/*
 * Derives a stable TWS client id from the host name, reads this computer's host name, and builds
 * the Interactive Brokers executor from its connection settings.
 */
#include "app/executor_factory.h"

#include <unistd.h>

#include "broker/ib_executor.h"
#include "common/crypto.h"

namespace corvane {

int tws_client_id(std::string_view host_name) {
  // The remainder of a big-endian number, one byte at a time.
  unsigned remainder = 0;
  // Reducing after every byte keeps remainder below 978, so remainder * 256 + byte stays small;
  // digest bytes 1 then 2 give 1, then 258.
  for (uint8_t byte : sha1(host_name)) remainder = (remainder * 256 + byte) % 978;
  return 21 + static_cast<int>(remainder);
}

std::string this_host_name() {
  char name[256] = {};
  // The buffer starts zeroed and one byte is held back, so a truncated name stays terminated.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

std::unique_ptr<Executor> make_broker_executor(const std::string& host,
                                               const std::vector<int>& ports, int client_id,
                                               const std::string& account) {
  return std::make_unique<IBExecutor>(host, ports, client_id, account);
}

}  // namespace corvane
