// Benchmarks of our TWS API client:
//  - messages decoded per second for a recorded stream of open orders and
//    positions, with @stoqey/ib decoding the same stream in the same run;
//  - connect-and-sync time against FakeTws holding 2,000 open orders and
//    500 positions;
//  - 200 placements back to back, which pacing must keep at or under 40 a
//    second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_tws.h"
#include "tws/client.h"

namespace {

using corvane::testing::FakeContract;
using corvane::testing::FakeOrder;
using corvane::testing::FakePosition;
using corvane::testing::FakeTws;
namespace tws = corvane::tws;

constexpr int OPEN_ORDERS = 2000;
constexpr int POSITIONS = 500;

// Fields come from k alone, and contract ids and symbols cycle every 500, matching the 500
// positions. Example: k = 503 gives order id 1503, con_id 1003, SYM3, BUY, quantity 4 and limit
// 213.
FakeOrder sample_order(int k) {
  FakeOrder o;
  o.client_id = 3;
  o.order_id = 1000 + k;
  o.perm_id = 900000000 + k;
  o.contract.con_id = 1000 + k % 500;
  o.contract.symbol = "SYM" + std::to_string(k % 500);
  o.account = "DU111111";
  o.action = k % 2 ? "BUY" : "SELL";
  o.quantity = 1 + k % 100;
  o.lmt_price = 10.0 + k % 300;
  o.order_ref = "CV" + std::to_string(k);
  return o;
}

FakePosition sample_position(int k) {
  FakePosition p;
  p.account = "DU111111";
  p.contract.con_id = 1000 + k;
  p.contract.symbol = "SYM" + std::to_string(k);
  // Signs alternate and sizes grow: k = 0 gives -1 and k = 3 gives 4.
  p.position = (k % 2 ? 1 : -1) * (k + 1);
  p.avg_cost = 12.5;
  return p;
}

// What TWS sends in answer to reqAllOpenOrders and reqPositions.
const std::string& recorded_stream() {
  // Built once, on first use, by the static initializer.
  static const std::string stream = [] {
    std::string s;
    for (int k = 0; k < OPEN_ORDERS; ++k) {
      // Each order gives two messages: the open order, then its status.
      s += FakeTws::encode_fields(FakeTws::encode_open_order(sample_order(k)));
      s += FakeTws::encode_fields(FakeTws::encode_order_status(sample_order(k)));
    }
    s += FakeTws::encode_fields({"53", "1"});
    for (int k = 0; k < POSITIONS; ++k)
      s += FakeTws::encode_fields(FakeTws::encode_position(sample_position(k)));
    s += FakeTws::encode_fields({"62", "1"});
    return s;
  }();
  return stream;
}
// 2 × 2000 + 1 + 500 + 1 = 4502 messages, counting the two single messages.
constexpr int STREAM_MESSAGES = 2 * OPEN_ORDERS + 1 + POSITIONS + 1;

// The whole stream is fed at once, and every framed payload is handled in turn. abort stops the
// run unless the client counted exactly one end of open orders and one end of positions, so a
// broken decode never reports a rate.
int64_t decode_with_our_client(const std::string& stream) {
  tws::TwsClient client;
  tws::FrameDecoder decoder;
  decoder.feed(stream.data(), stream.size());
  std::string payload;
  int64_t n = 0;
  while (decoder.next(payload)) {
    client.handle_payload(payload);
    ++n;
  }
  if (client.open_order_ends() != 1 || client.position_ends() != 1) std::abort();
  return n;
}

void BM_DecodeStream(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  int64_t messages = 0;
  // Messages are summed over all iterations, so items per second is messages per second.
  for (auto _ : state) messages += decode_with_our_client(stream);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond);

// Our decoder and @stoqey/ib's on the same stream, side by side.
void BM_DecodeStreamVersusStoqey(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  const int reps = 20;
  std::filesystem::path file = std::filesystem::temp_directory_path() / "corvane_tws_stream.bin";
  std::ofstream(file, std::ios::binary) << stream;
  std::string root = CORVANE_SOURCE_ROOT;
  // The node script gets the interop folder, the stream file and the repetition count, and prints
  // keyed numbers that field reads below.
  std::string cmd = std::string("node ") + root + "/bench/tws/stoqey_decode.js " + root +
                    "/tests/interop " + file.string() + " " + std::to_string(reps);
  for (auto _ : state) {
    // Our decoder runs the same 20 repetitions and is timed across all of them.
    auto start = std::chrono::steady_clock::now();
    int64_t ours = 0;
    for (int k = 0; k < reps; ++k) ours += decode_with_our_client(stream);
    double our_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512] = {};
    // At most 511 bytes of output are read. field takes the number after "key": and gives 0 when
    // the key is absent.
    size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) ::pclose(p);
    std::string out(buf, n);
    auto field = [&](const std::string& key) {
      auto at = out.find("\"" + key + "\":");
      return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + key.size() + 3);
    };
    double theirs = field("per_second");
    // A value of zero or less means popen failed, the script printed nothing, or it gave no
    // positive rate.
    if (theirs <= 0) {
      state.SkipWithError("node or @stoqey/ib missing (run scripts/install-deps)");
      break;
    }
    state.counters["ours_msgs_per_s"] = static_cast<double>(ours) / our_seconds;
    state.counters["stoqey_msgs_per_s"] = theirs;
    // A ratio above 1 means our client decodes more messages per second.
    state.counters["ratio"] = static_cast<double>(ours) / our_seconds / theirs;
    state.counters["stoqey_errors"] = field("errors");
  }
  std::filesystem::remove(file);
}
// One iteration only, since each iteration starts a node process.
BENCHMARK(BM_DecodeStreamVersusStoqey)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ConnectAndSync(benchmark::State& state) {
  FakeTws fake;
  for (int k = 0; k < OPEN_ORDERS; ++k) fake.add_open_order(sample_order(k));
  for (int k = 0; k < POSITIONS; ++k) {
    auto p = sample_position(k);
    fake.set_position(p.account, p.contract, p.position, p.avg_cost);
  }
  for (auto _ : state) {
    tws::TwsClient client;
    client.connect("127.0.0.1", fake.port(), 7, 10);
    client.req_all_open_orders();
    client.req_positions();
    while (client.open_order_ends() < 1 || client.position_ends() < 1) client.process(0.001);
    if (client.known_orders().size() != OPEN_ORDERS || client.positions().size() != POSITIONS)
      state.SkipWithError("incomplete sync");
    // Disconnecting is left out of the measured time.
    state.PauseTiming();
    client.disconnect();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectAndSync)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PacedPlacements(benchmark::State& state) {
  FakeTws fake;
  for (auto _ : state) {
    tws::TwsClient client;
    client.connect("127.0.0.1", fake.port(), 7, 10);
    tws::Contract c;
    c.symbol = "AAPL";
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    tws::Order o;
    o.action = "BUY";
    o.total_quantity = 1;
    o.order_type = "LMT";
    o.lmt_price = 100;
    o.tif = "DAY";
    o.account = "DU111111";
    for (int k = 0; k < 200; ++k) {
      o.order_ref = "CV" + std::to_string(k);
      o.order_id = 0;
      client.place_order(c, o);
    }
    client.disconnect();
  }
  // The busiest second as FakeTws received them (startApi included).
  auto got = fake.received();
  // For each message i, this counts the messages within one second after it, and the largest count
  // is the busiest second. Example: arrivals at 0.0, 0.5, 0.9 and 1.2 give 3 starting from the
  // first.
  size_t busiest = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    size_t n = 0;
    for (size_t j = i; j < got.size() && got[j].at - got[i].at < 1.0; ++j) ++n;
    busiest = std::max(busiest, n);
  }
  state.counters["busiest_second"] = static_cast<double>(busiest);
  state.counters["placed"] = static_cast<double>(fake.received(3).size());
}
BENCHMARK(BM_PacedPlacements)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
