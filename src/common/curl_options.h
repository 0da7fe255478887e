// The transfer options every outgoing HTTP request of ours shares: time-outs,
// no automatic redirects, http and https only, and certificate checks that
// nothing can turn off. One place, so the master client and the updater
// cannot drift apart on them.
#pragma once

#include <curl/curl.h>

#include <string>

namespace corvane {

// `timeout` (seconds) bounds the connect and each wait for data (a transfer
// slower than one byte a second for that long counts as stalled).
// `ca_file`, when not empty, is an extra authority to trust (tests).
// `errbuf` must hold CURL_ERROR_SIZE characters and outlive the transfer.
void set_transfer_options(CURL* curl, double timeout, const std::string& ca_file, char* errbuf);

}  // namespace corvane
