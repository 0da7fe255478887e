// Drives @stoqey/ib, an independent TWS API client, against FakeTws.
//
//   node stoqey_client.js <scenario.json>
//
// The scenario names the port, client id, account, the orders to place (a
// parent is given as the index of an earlier order) and the index of the
// order to cancel. The script places them, cancels that one, asks for open
// orders, positions and account values, and prints what it
// decoded as one JSON object on stdout. It exits 1 when the answers do not
// all arrive within 20 seconds.
"use strict";

const fs = require("fs");
const { IBApi, EventName } = require("@stoqey/ib");

const scenario = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const ib = new IBApi({ host: "127.0.0.1", port: scenario.port, maxReqPerSec: 40 });

const seen = {
  nextValidId: null,
  serverVersion: null,
  placed: [],
  openOrders: [],
  orderStatus: [],
  positions: [],
  accountValues: [],
  errors: [],
  infos: [],
};
const ends = { openOrderEnd: false, positionEnd: false, accountDownloadEnd: false, cancelled: false };
let cancelId = null;

function finish(code) {
  ib.disconnect();
  process.stdout.write(JSON.stringify(seen) + "\n");
  process.exit(code);
}

function maybeDone() {
  if (Object.values(ends).every(Boolean)) finish(0);
}

ib.on(EventName.server, (version) => { seen.serverVersion = version; });
ib.on(EventName.error, (err, code, reqId) => {
  seen.errors.push({ message: err && err.message, code, reqId });
  if (code === 202 && reqId === cancelId) ends.cancelled = true;
  maybeDone();
});
ib.on(EventName.info, (message, code) => { seen.infos.push({ message, code }); });
ib.on(EventName.openOrder, (orderId, contract, order, orderState) => {
  seen.openOrders.push({ orderId, contract, order, orderState });
});
ib.on(EventName.orderStatus, (orderId, status, filled, remaining, avgFillPrice, permId, parentId,
                              lastFillPrice, clientId, whyHeld, mktCapPrice) => {
  seen.orderStatus.push({ orderId, status, filled, remaining, avgFillPrice, permId, parentId,
                          lastFillPrice, clientId, whyHeld, mktCapPrice });
});
ib.on(EventName.position, (account, contract, pos, avgCost) => {
  seen.positions.push({ account, contract, pos, avgCost });
});
ib.on(EventName.updateAccountValue, (key, value, currency, account) => {
  seen.accountValues.push({ key, value, currency, account });
});
for (const name of ["openOrderEnd", "positionEnd", "accountDownloadEnd"]) {
  ib.on(EventName[name], () => {
    // Open orders and positions are asked for once the
    // cancellation is confirmed, so their answers reflect it.
    if (ends.cancelled || name === "accountDownloadEnd") ends[name] = true;
    maybeDone();
  });
}

ib.once(EventName.nextValidId, (first) => {
  seen.nextValidId = first;
  scenario.orders.forEach((o, k) => {
    const order = Object.assign({}, o.order);
    if (o.parent !== null && o.parent !== undefined) order.parentId = first + o.parent;
    seen.placed.push(first + k);
    ib.placeOrder(first + k, o.contract, order);
  });
  cancelId = first + scenario.cancel;
  ib.cancelOrder(cancelId);
  ib.reqAccountUpdates(true, scenario.account);
  const waitForCancel = setInterval(() => {
    if (!ends.cancelled) return;
    clearInterval(waitForCancel);
    ib.reqAllOpenOrders();
    ib.reqPositions();
  }, 20);
});

setTimeout(() => { seen.timeout = true; finish(1); }, 20000);
ib.connect(scenario.clientId);
