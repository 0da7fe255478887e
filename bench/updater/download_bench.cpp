// Download and proof of a 200 MB release from a server on loopback, against
// the plain tools doing the same job: `curl -o` followed by `sha256sum`.
//
// Each iteration runs both on the same file from the same server, one after
// the other, so they share the machine's state; the reported time is the
// updater's, and the counters give both and their ratio.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "updater/system_platform.h"
#include "updater/updater.h"

namespace {

using corvane::UpdateInfo;
using corvane::Updater;
namespace fs = std::filesystem;

constexpr size_t RELEASE_BYTES = 200u * 1000u * 1000u;

// A release served from memory, so the server's disk plays no part.
class ReleaseServer {
 public:
  ReleaseServer() : data_(RELEASE_BYTES, '\0') {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= data_.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&data_[i], &x, 8);
    }
    digest_ = corvane::sha256_hex(data_);
    server_.Get("/release.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(data_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t n = std::min<size_t>(length, 1 << 20);
                                 return sink.write(data_.data() + offset, n);
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/release.bin";
  }
  [[nodiscard]] const std::string& digest() const { return digest_; }

 private:
  std::string data_;
  std::string digest_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DownloadAndProve(benchmark::State& state) {
  ReleaseServer server;
  corvane::SystemPlatform platform;
  Updater updater(platform);
  UpdateInfo info{"9.9.9", "", server.url(), server.digest()};
  const fs::path dir = fs::temp_directory_path() / "corvane-bench-updater";
  fs::create_directories(dir);
  const std::string curl_file = (dir / "curl.bin").string();
  const std::string fetch = "curl -s -o " + curl_file + " " + server.url();
  const std::string prove = "sha256sum " + curl_file + " > /dev/null";

  double updater_total = 0, curl_total = 0, sha_total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    fs::path got = updater.download(info, dir);
    double updater_s = seconds_since(t0);
    state.SetIterationTime(updater_s);
    updater_total += updater_s;

    t0 = std::chrono::steady_clock::now();
    if (std::system(fetch.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    curl_total += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    if (std::system(prove.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
    sha_total += seconds_since(t0);

    fs::remove(got);
    fs::remove(curl_file);
  }
  fs::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(RELEASE_BYTES));
  state.counters["updater_s"] = updater_total / n;
  state.counters["curl_s"] = curl_total / n;
  state.counters["sha256sum_s"] = sha_total / n;
  // Below 1: the updater is faster than the two tools one after the other.
  state.counters["ratio"] = updater_total / (curl_total + sha_total);
}
BENCHMARK(BM_DownloadAndProve)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
