/*
 * Applies shared settings to a curl handle: a connect time-out and a stall limit from one
 * time-out, http and https only, no automatic redirects, peer and host verification, and an
 * optional CA file.
 */
#include "common/curl_options.h"

#include <algorithm>
#include <cmath>

namespace corvane {

void set_transfer_options(CURL* c, double timeout, const std::string& ca_file, char* errbuf) {
  // A time-out of 2.5 s gives 2500 ms to connect and a stall limit of 3 s; zero or tiny values
  // become 1 ms and 1 s.
  long timeout_ms = std::max(1L, std::lround(timeout * 1000.0));
  long stall_s = std::max(1L, std::lround(std::ceil(timeout)));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // A transfer below 1 byte per second for stall_s seconds is aborted, which bounds stalls rather
  // than total time.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);
  // Callers that follow redirects do so themselves, one checked hop at a time.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Corvane");
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
}

}  // namespace corvane
