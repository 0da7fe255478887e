// Copies in milliseconds: an engine waiting out its pass is woken by news
// from corvane-master and copies at once, in virtual time that never moves.
#include <gtest/gtest.h>

#include "broker/dry_run_executor.h"
#include "engine/engine.h"
#include "fake_clock.h"
#include "master/master_client.h"
#include "sandbox.h"
#include "server/http_server.h"

namespace corvane::server {
namespace {

using testing::FakeClock;
using testing::Sandbox;
using testing::wait_for;

Json limit_order(const std::string& key) {
  return Json{{"symbol", "SPY"},          {"action", "BUY"},    {"order_type", "LMT"},
              {"quantity", 100},          {"limit_price", 500}, {"stop_price", 0},
              {"currency", "USD"},        {"sec_type", "STK"},  {"master_netliq", 10000.0},
              {"master_currency", "USD"}, {"order_key", key}};
}

TEST(News, AnEventPublishedWhileTheEngineWaitsIsCopiedAtOnce) {
  Sandbox box;
  Store store((box / "master.db").string());
  std::string key = store.add_client("alice").key;
  ServerOptions options;
  options.port = 0;
  HttpServer server(store, options);
  int port = server.start();

  // Manual virtual time: the engine's one-second wait ends only when woken.
  FakeClock clock(1'780'000'000.0, /*auto_advance=*/false);
  Settings settings;
  settings.api_key = key;
  settings.master_url = "http://127.0.0.1:" + std::to_string(port);
  EngineOptions eo;
  eo.clock = &clock;
  eo.sync_state = false;
  auto engine = Engine::create(
      settings, std::make_unique<DryRunExecutor>(1000.0, "USD", "DU1", clock), box / "state.json",
      std::make_unique<MasterClient>(settings.master_url, key), eo);
  engine->start();
  // First contact: the engine takes the log's head as its place, then waits.
  ASSERT_TRUE(wait_for([&] { return engine->snapshot()["last_seq"] == 0 && clock.waiters() > 0; }));

  Store publisher((box / "master.db").string());  // as `corvane-master publish`
  publisher.add_event("order_new", "a", limit_order("a"));
  // Placed, then recorded as dealt with.
  ASSERT_TRUE(wait_for([&] {
    Json s = engine->snapshot();
    return s["counts"]["placed"] == 1 && s["last_seq"] == 1;
  })) << engine->snapshot()["log"].dump(1);

  publisher.add_event("order_new", "b", limit_order("b"));
  ASSERT_TRUE(wait_for([&] { return engine->snapshot()["counts"]["placed"] == 2; }));
  clock.set_auto(true);  // lets the wait under way end
  engine->stop();
  ASSERT_TRUE(engine->wait_finished(10));
}

}  // namespace
}  // namespace corvane::server
