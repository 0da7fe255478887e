// The manager's side end to end, every part a process of its own: the
// manager trades at a fake TWS, `corvane-master watch-tws` turns the orders
// into events in the database, `corvane-master serve` serves them, and the
// real Corvane app (TWS executor) copies them into the client's fake TWS.
#include <gtest/gtest.h>
#include <signal.h>

#include "app_process.h"
#include "fake_tws_process.h"
#include "master/master_client.h"
#include "master_process.h"
#include "sandbox.h"

namespace corvane::testing {
namespace {

std::string new_key(const std::filesystem::path& db, const std::string& name) {
  CommandResult r = run_master(db, {"add-client", name});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// The one order the app placed at the client's TWS; null while there is none.
Json client_order(FakeTwsProcess& tws) {
  Json orders = tws.command("orders")["orders"];
  return orders.size() == 1 ? orders[0] : Json();
}

TEST(MasterWatch, TheManagersOrdersReachTheClientsTwsSizedByTheNetLiquidations) {
  Sandbox box;
  auto db = box / "master.db";
  std::string key = new_key(db, "alice");
  FakeTwsProcess manager(CORVANE_FAKE_TWS, {"--accounts", "DU100", "--netliq", "100000"},
                         box / "manager.out");
  // An order that was resting before the watcher ever ran is no signal.
  int64_t resting = manager.command("enter SELL 50 IBM LMT limit=200")["perm_id"];
  WatchProcess watch(db, manager.port(), box / "watch.out");
  ASSERT_TRUE(watch.wait_for_line("Publishing every stock order of DU100")) << watch.said();
  EXPECT_NE(watch.said().find("Recorded 1 order that was already in TWS"), std::string::npos)
      << watch.said();

  ServeProcess serve(db, box.path());
  FakeTwsProcess client(CORVANE_FAKE_TWS, {"--accounts", "DU200", "--netliq", "10000"},
                        box / "client.out");
  auto conf = box / "conf";
  prepare_copying(conf, serve.port(), client.port(), key);
  std::filesystem::create_directories(box / "app");
  AppProcess app(box / "app", {"--browser", "--port", "0", "--config-dir", conf.string()});
  auto url = app.wait_for_url();
  ASSERT_TRUE(url) << app.err();
  PageClient page(*url);
  ASSERT_EQ(page.post("/api/start").first, 200);

  // 100 shares of 100,000 become 10 of 10,000.
  int64_t perm = manager.command("enter BUY 100 AAPL LMT limit=150")["perm_id"];
  Json copy;
  ASSERT_TRUE(wait_for([&] { return !(copy = client_order(client)).is_null(); }))
      << page.state().dump() << "\n"
      << watch.said();
  EXPECT_EQ(copy["symbol"], "AAPL");
  EXPECT_EQ(copy["action"], "BUY");
  EXPECT_EQ(copy["order_type"], "LMT");
  EXPECT_EQ(copy["quantity"], 10.0);
  EXPECT_EQ(copy["limit_price"], 150.0);
  EXPECT_EQ(copy["account"], "DU200");

  manager.command("modify " + std::to_string(perm) + " 200 limit=151.5");
  ASSERT_TRUE(wait_for([&] {
    copy = client_order(client);
    return copy.is_object() && copy["quantity"] == 20.0 && copy["limit_price"] == 151.5;
  })) << copy.dump()
      << "\n"
      << page.state().dump();

  manager.command("cancel " + std::to_string(perm));
  ASSERT_TRUE(wait_for([&] {
    copy = client_order(client);
    return copy.is_object() && copy["status"] == "Cancelled";
  })) << copy.dump()
      << "\n"
      << page.state().dump();

  // The log holds exactly these three events, and nothing of the resting order.
  MasterClient reader(serve.url(), key);
  reader.set_account("DU200");
  std::vector<std::string> seen;
  for (const auto& e : reader.events(0, 200).events())
    seen.push_back(e.type() + " " + e.str("order_key"));
  std::string p = "P" + std::to_string(perm);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"order_new " + p, "order_modify " + p, "order_cancel " + p}))
      << "resting order P" << resting;
  EXPECT_EQ(app.stop_with(SIGTERM), 0);
  EXPECT_EQ(watch.stop_with(SIGTERM), 0);
}

}  // namespace
}  // namespace corvane::testing
