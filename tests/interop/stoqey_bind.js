// Drives @stoqey/ib as API client 0, the manager's watcher: it asks TWS to
// bind the orders entered by hand (reqAutoOpenOrders, then reqOpenOrders),
// and prints the orderBound and openOrder events it decoded as one JSON
// object on stdout. It exits 1 when openOrderEnd does not arrive within 20
// seconds.
//
//   node stoqey_bind.js <port>
"use strict";

const { IBApi, EventName } = require("@stoqey/ib");

const ib = new IBApi({ host: "127.0.0.1", port: Number(process.argv[2]), maxReqPerSec: 40 });
const seen = { bound: [], openOrders: [] };

function finish(code) {
  ib.disconnect();
  process.stdout.write(JSON.stringify(seen) + "\n");
  process.exit(code);
}

ib.on(EventName.orderBound, (permId, clientId, orderId) => {
  seen.bound.push({ permId, clientId, orderId });
});
ib.on(EventName.openOrder, (orderId, contract, order, orderState) => {
  seen.openOrders.push({ orderId, contract, order, orderState });
});
ib.on(EventName.openOrderEnd, () => finish(0));
ib.once(EventName.nextValidId, () => {
  ib.reqAutoOpenOrders(true);
  ib.reqOpenOrders();
});

setTimeout(() => { seen.timeout = true; finish(1); }, 20000);
ib.connect(0);
