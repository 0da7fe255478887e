// A streamed HTTP(S) GET on libcurl for the updater, which follows redirects
// itself so that each new address must pass the update address rule: a
// redirect can never lead from https to plain http.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Receives the final reply (never a redirect) of an update GET.
class GetSink {
 public:
  virtual ~GetSink() = default;
  // The reply's status and Content-Length (nullopt when absent, empty or
  // not a number), before any of its body. Return false to stop the
  // transfer, which then fails.
  virtual bool on_head(long status, std::optional<uint64_t> length) = 0;
  // A piece of the body, at most DOWNLOAD_PIECE bytes. May throw; the
  // transfer stops and the exception reaches the caller of update_get.
  virtual void on_data(std::string_view piece) = 0;
};

// Fetches `url`, following up to ten redirects. Waits up to `timeout`
// seconds for the connection and for each piece of data. Certificates are
// verified; `ca_file` adds an authority to trust.
// Throws UpdateError "Updates must come from an https address" when a
// redirect leads to an address that fails the rule, TransportError when
// the transfer fails or the sink stopped it, and whatever the sink throws.
void update_get(const std::string& url, const std::string& ca_file, double timeout, GetSink& sink);

}  // namespace corvane
