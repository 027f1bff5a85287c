// Drives velmora-sim with @stoqey/ib, an independent TWS API client that
// reports every field it cannot place (decode underrun or leftover data) as an
// error. Usage: node stoqey_peer.js /path/to/velmora-sim
'use strict';

const { spawn } = require('node:child_process');
const { IBApi, EventName, SecType, OrderAction, OrderType } = require('@stoqey/ib');

const simPath = process.argv[2];
if (!simPath) {
  console.error('usage: node stoqey_peer.js VELMORA_SIM');
  process.exit(2);
}

const results = [];
function check(name, ok, detail) {
  results.push({ name, ok });
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ' — ' + detail : ''}`);
}

function startSim(extra = []) {
  return new Promise((resolve, reject) => {
    const sim = spawn(simPath, ['--tws', '127.0.0.1:0', '--quote-rate', '0', '--position', 'DU1234567:XYZ:100:185.25',
      '--account', 'DU1234567', '--account', 'DU7654321', '--pnl-interval-ms', '100', '--foreign-order', ...extra],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('velmora-sim did not report its port')), 20000);
    sim.stdout.on('data', (d) => {
      out += d.toString();
      const m = out.match(/tws listening on ([\d.]+):(\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ sim, port: Number(m[2]) });
      }
    });
    sim.on('exit', (code) => reject(new Error(`velmora-sim exited early (${code})`)));
  });
}

// Resolves with the collected events once `done` returns true, or rejects after a time limit.
function collect(ib, events, done, what, ms = 5000) {
  return new Promise((resolve, reject) => {
    const seen = [];
    const handlers = {};
    const finish = (err) => {
      clearTimeout(timer);
      for (const [ev, h] of Object.entries(handlers)) ib.off(ev, h);
      err ? reject(err) : resolve(seen);
    };
    const timer = setTimeout(() => finish(new Error(`timed out waiting for ${what}`)), ms);
    for (const ev of events) {
      handlers[ev] = (...args) => {
        seen.push({ ev, args });
        if (done(ev, args, seen)) finish();
      };
      ib.on(ev, handlers[ev]);
    }
  });
}

async function main() {
  const { sim, port } = await startSim();
  const ib = new IBApi({ host: '127.0.0.1', port });
  const unexpectedErrors = [];
  const expectedCodes = new Set([202]);
  ib.on(EventName.error, (err, code, reqId) => {
    if (!expectedCodes.has(code)) unexpectedErrors.push(`${code} (id ${reqId}): ${err && err.message}`);
  });
  try {
    const ready = collect(ib, [EventName.nextValidId, EventName.managedAccounts],
      (ev, a, seen) => seen.some((s) => s.ev === EventName.nextValidId) && seen.some((s) => s.ev === EventName.managedAccounts),
      'nextValidId and managedAccounts');
    ib.connect(11);
    const greeting = await ready;
    let nextId = greeting.find((s) => s.ev === EventName.nextValidId).args[0];
    check('handshake at server version 178', ib.serverVersion === 178, `serverVersion=${ib.serverVersion}`);

    const accountsP = collect(ib, [EventName.managedAccounts], () => true, 'managedAccounts');
    ib.reqManagedAccts();
    const accounts = (await accountsP)[0].args[0];
    check('managed accounts', accounts === 'DU1234567,DU7654321', accounts);

    const timeP = collect(ib, [EventName.currentTime], () => true, 'currentTime');
    ib.reqCurrentTime();
    const serverTime = (await timeP)[0].args[0];
    check('current time', Math.abs(serverTime - Date.now() / 1000) < 60, String(serverTime));

    const positions = async () => {
      const p = collect(ib, [EventName.position, EventName.positionEnd], (ev) => ev === EventName.positionEnd, 'positionEnd');
      ib.reqPositions();
      const seen = await p;
      ib.cancelPositions();
      return seen.filter((s) => s.ev === EventName.position).map((s) => s.args);
    };
    const before = await positions();
    const xyz = before.find(([acct, c]) => acct === 'DU1234567' && c.symbol === 'XYZ');
    check('positions', xyz && xyz[2] === 100 && xyz[3] === 185.25 && xyz[1].conId === 1001, JSON.stringify(xyz));

    const summaryP = collect(ib, [EventName.accountSummary, EventName.accountSummaryEnd],
      (ev) => ev === EventName.accountSummaryEnd, 'accountSummaryEnd');
    ib.reqAccountSummary(9001, 'All', 'AccountType,NetLiquidation,TotalCashValue,$LEDGER:ALL');
    const rows = (await summaryP).filter((s) => s.ev === EventName.accountSummary).map((s) => s.args);
    ib.cancelAccountSummary(9001);
    const nlv = rows.find(([, acct, tag]) => acct === 'DU1234567' && tag === 'NetLiquidation');
    check('account summary', nlv && nlv[3] === '100227.00' && nlv[4] === 'USD', JSON.stringify(nlv));

    const pnlP = collect(ib, [EventName.pnl], () => true, 'pnl');
    ib.reqPnL(9002, 'DU1234567', '');
    const pnl = (await pnlP)[0].args;
    ib.cancelPnL(9002);
    check('pnl', pnl[0] === 9002 && Math.abs(pnl[2] - 227) < 1e-6 && pnl[3] === 0, JSON.stringify(pnl));

    const contract = { symbol: 'XYZ', secType: SecType.STK, exchange: 'SMART', currency: 'USD' };
    const mktId = nextId++;
    const filledP = collect(ib, [EventName.openOrder, EventName.orderStatus, EventName.execDetails, EventName.commissionReport],
      (ev) => ev === EventName.commissionReport, 'commissionReport of the market order');
    ib.placeOrder(mktId, contract, { action: OrderAction.BUY, orderType: OrderType.MKT, totalQuantity: 10, tif: 'GTC',
      account: 'DU1234567', transmit: true });
    const fillEvents = await filledP;
    const statuses = fillEvents.filter((s) => s.ev === EventName.orderStatus).map((s) => s.args);
    const last = statuses[statuses.length - 1];
    const exec = fillEvents.find((s) => s.ev === EventName.execDetails);
    const comm = fillEvents.find((s) => s.ev === EventName.commissionReport);
    check('market order filled', last && last[0] === mktId && last[1] === 'Filled' && last[2] === 10 && last[3] === 0 &&
      last[4] === 187.52, JSON.stringify(last));
    check('execution and commission', exec && exec.args[2].side === 'BOT' && exec.args[2].shares === 10 &&
      comm && comm.args[0].execId === exec.args[2].execId && comm.args[0].commission === 1,
      JSON.stringify({ exec: exec && exec.args[2], comm: comm && comm.args[0] }));
    const filledOpen = fillEvents.filter((s) => s.ev === EventName.openOrder).map((s) => s.args).pop();
    check('open order report of the fill', filledOpen && filledOpen[3].status === 'Filled' && filledOpen[3].commission === 1 &&
      filledOpen[2].orderType === 'MKT', JSON.stringify(filledOpen && filledOpen[3]));

    const lmtId = nextId++;
    const workingP = collect(ib, [EventName.orderStatus],
      (ev, a) => a[0] === lmtId && a[1] === 'Submitted', 'working limit order');
    ib.placeOrder(lmtId, contract, { action: OrderAction.SELL, orderType: OrderType.LMT, lmtPrice: 250.5, totalQuantity: 5,
      tif: 'DAY', account: 'DU1234567', transmit: true });
    await workingP;

    const openP = collect(ib, [EventName.openOrder, EventName.openOrderEnd], (ev) => ev === EventName.openOrderEnd, 'openOrderEnd');
    ib.reqAllOpenOrders();
    const open = (await openP).filter((s) => s.ev === EventName.openOrder).map((s) => s.args);
    const mine = open.find(([id]) => id === lmtId);
    const foreign = open.find(([id, , order]) => id === 0 && order.clientId === 0);
    check('open orders', open.length === 2 && mine && mine[2].lmtPrice === 250.5 && mine[2].action === 'SELL' &&
      mine[3].status === 'Submitted' && foreign, JSON.stringify(open.map(([id, c, o, s]) => [id, c.symbol, o.orderType, s.status])));

    const cancelP = collect(ib, [EventName.orderStatus], (ev, a) => a[0] === lmtId && a[1] === 'Cancelled', 'cancel');
    ib.cancelOrder(lmtId);
    await cancelP;
    check('cancel', true);

    const after = await positions();
    const xyzAfter = after.find(([acct, c]) => acct === 'DU1234567' && c.symbol === 'XYZ');
    check('position moved by the fill', xyzAfter && xyzAfter[2] === 110, JSON.stringify(xyzAfter));

    // A stop waits PreSubmitted with its stop in auxPrice; sent again under its id it moves in place.
    const stpId = nextId++;
    const stopOrder = { action: OrderAction.SELL, orderType: 'STP', auxPrice: 150, totalQuantity: 5, tif: 'GTC',
      account: 'DU1234567', transmit: true };
    const stopP = collect(ib, [EventName.openOrder], (ev, a) => a[0] === stpId, 'stop order report');
    ib.placeOrder(stpId, contract, stopOrder);
    const stopOpen = (await stopP).pop().args;
    check('stop order waits', stopOpen[2].orderType === 'STP' && stopOpen[2].auxPrice === 150 &&
      stopOpen[3].status === 'PreSubmitted', JSON.stringify(stopOpen[2]));
    const movedP = collect(ib, [EventName.openOrder], (ev, a) => a[0] === stpId && a[2].auxPrice === 151.5, 'moved stop');
    ib.placeOrder(stpId, contract, { ...stopOrder, auxPrice: 151.5 });
    await movedP;
    check('stop order moved in place', true);
    const stopCancelP = collect(ib, [EventName.orderStatus], (ev, a) => a[0] === stpId && a[1] === 'Cancelled', 'stop cancel');
    ib.cancelOrder(stpId);
    await stopCancelP;

    // A bracket: the parent and the stop held (transmit false) and reported
    // only once the target sends the chain; the children name their parent
    // and share one OCA group, and wait PreSubmitted while the entry is unfilled.
    // Cancelling the parent cancels them.
    const [parentId, childStop, childTarget] = [nextId++, nextId++, nextId++];
    const reported = [];
    const onOpen = (id) => reported.push(id);
    ib.on(EventName.openOrder, onOpen);
    const held = { account: 'DU1234567', totalQuantity: 5, transmit: false };
    const exit = { ...held, action: OrderAction.SELL, tif: 'GTC', parentId, ocaGroup: 'peer-oca-1', ocaType: 2 };
    ib.placeOrder(parentId, contract, { ...held, action: OrderAction.BUY, orderType: OrderType.LMT, lmtPrice: 150, tif: 'DAY' });
    ib.placeOrder(childStop, contract, { ...exit, orderType: 'STP', auxPrice: 140 });
    await new Promise((r) => setTimeout(r, 300));
    check('held orders are not reported before their chain is sent', reported.length === 0, JSON.stringify(reported));
    ib.off(EventName.openOrder, onOpen);
    const bracketP = collect(ib, [EventName.openOrder], (ev, a, seen) => [parentId, childStop, childTarget].every(
      (id) => seen.some((x) => x.args[0] === id)), 'the bracket reported');
    ib.placeOrder(childTarget, contract, { ...exit, orderType: OrderType.LMT, lmtPrice: 200, transmit: true });
    const bracket = (await bracketP).map((x) => x.args);
    const report = (id) => bracket.filter((x) => x[0] === id).pop();
    const children = [report(childStop), report(childTarget)];
    check('bracket children', children.every((c) => c[2].parentId === parentId && c[2].ocaGroup === 'peer-oca-1' &&
      c[2].ocaType === 2 && c[3].status === 'PreSubmitted') && report(parentId)[2].parentId === 0,
    JSON.stringify(bracket.map(([id, , o, st]) => [id, o.parentId, o.ocaGroup, o.ocaType, st.status])));
    const bracketCancelP = collect(ib, [EventName.orderStatus], (ev, a, seen) => [parentId, childStop, childTarget].every(
      (id) => seen.some((x) => x.args[0] === id && x.args[1] === 'Cancelled')), 'the bracket cancelled');
    ib.cancelOrder(parentId);
    await bracketCancelP;
    check('cancelling the parent cancels its children', true);

    const symP = collect(ib, [EventName.symbolSamples], () => true, 'symbolSamples');
    ib.reqMatchingSymbols(9003, 'XY');
    const samples = (await symP)[0].args[1];
    check('symbol search', samples.length === 2 && samples[0].contract.symbol === 'XYZ' &&
      samples[0].contract.description === 'XYZ CORP', JSON.stringify(samples.map((s) => s.contract.symbol)));

    const cdP = collect(ib, [EventName.contractDetails, EventName.contractDetailsEnd],
      (ev) => ev === EventName.contractDetailsEnd, 'contractDetailsEnd');
    ib.reqContractDetails(9004, contract);
    const details = (await cdP).filter((s) => s.ev === EventName.contractDetails).map((s) => s.args[1]);
    check('contract details', details.length === 1 && details[0].contract.conId === 1001 && details[0].longName === 'XYZ CORP' &&
      details[0].minTick === 0.01, JSON.stringify(details[0] && details[0].contract));

    // Market data: the book arrives as inserts, ten rows a side, smart depth
    // naming each row's maker; prints come tick by tick (a fill of ours prints on SIM).
    const depthP = collect(ib, [EventName.updateMktDepthL2], (ev, a, seen) => seen.length >= 20, 'updateMktDepthL2');
    ib.reqMktDepth(9005, contract, 10, true, []);
    const depthRows = (await depthP).map((s) => s.args);
    check('smart depth', depthRows.every(([id, , mm, op, , price, size, smart]) => id === 9005 && mm && op === 0 &&
      price > 0 && size > 0 && smart === true) && depthRows.filter((r) => r[4] === 1).length === 10,
      JSON.stringify(depthRows.slice(0, 2)));
    ib.cancelMktDepth(9005, true);
    const plainP = collect(ib, [EventName.updateMktDepth], (ev, a, seen) => seen.length >= 4, 'updateMktDepth');
    ib.reqMktDepth(9006, { ...contract, exchange: 'ISLAND' }, 2, false, []);
    const plain = (await plainP).map((s) => s.args);
    check('depth by price level', plain.every(([id, pos, op]) => id === 9006 && pos < 2 && op === 0),
      JSON.stringify(plain));
    ib.cancelMktDepth(9006, false);
    const tickP = collect(ib, [EventName.tickByTickAllLast], (ev, a) => a[6] === 'SIM', 'tickByTickAllLast');
    ib.reqTickByTickData(9007, contract, 'AllLast', 0, false);
    ib.placeOrder(nextId++, contract, { action: OrderAction.BUY, orderType: OrderType.MKT, totalQuantity: 3, tif: 'DAY',
      account: 'DU1234567', transmit: true });
    const tick = (await tickP).pop().args;
    check('tick-by-tick trade', tick[0] === 9007 && tick[1] === 2 && tick[3] > 0 && tick[4] === 3 &&
      Number(tick[2]) > 1700000000, JSON.stringify(tick));
    ib.cancelTickByTickData(9007);

    // Quotes: the data type, the request's parameters, then bid, ask and last
    // with their sizes, the day's volume and the last trade's time.
    const quoteEvents = [EventName.tickPrice, EventName.tickSize, EventName.tickString, EventName.marketDataType,
      EventName.tickReqParams];
    const has = (seen, ev, type) => seen.some((s) => s.ev === ev && s.args[1] === type);
    const quoteP = collect(ib, quoteEvents, (ev, a, seen) => has(seen, EventName.tickPrice, 1) &&
      has(seen, EventName.tickPrice, 2) && has(seen, EventName.tickPrice, 4) && has(seen, EventName.tickString, 45),
    'quote ticks');
    ib.reqMktData(9008, contract, '', false, false);
    const quote = await quoteP;
    const price = (type) => quote.find((s) => s.ev === EventName.tickPrice && s.args[1] === type).args[2];
    const type = quote.find((s) => s.ev === EventName.marketDataType);
    const params = quote.find((s) => s.ev === EventName.tickReqParams);
    check('quote ticks', quote.every((s) => s.args[0] === 9008) && price(1) > 0 && price(1) < price(2) && price(4) > 0 &&
      type && type.args[1] === 1 && params && params.args[2] !== '' && has(quote, EventName.tickSize, 8) &&
      has(quote, EventName.tickSize, 5), JSON.stringify(quote.map((s) => [s.ev, ...s.args.slice(1)])));
    ib.cancelMktData(9008);

    check('no decode errors or unexpected errors', unexpectedErrors.length === 0, unexpectedErrors.join('; '));
    await delayedQuotes();
  } catch (e) {
    check('sequence completed', false, e.message);
    if (unexpectedErrors.length) console.log('errors seen: ' + unexpectedErrors.join('; '));
  } finally {
    ib.disconnect();
    sim.kill('SIGTERM');
  }
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

// An account without market data: live quotes are refused (354); after
// reqMarketDataType 3 the same request is answered with 10167 and delayed ticks.
async function delayedQuotes() {
  const { sim, port } = await startSim(['--no-market-data']);
  const ib = new IBApi({ host: '127.0.0.1', port });
  const errors = [];
  ib.on(EventName.error, (err, code, reqId) => errors.push({ code, reqId }));
  try {
    const ready = collect(ib, [EventName.nextValidId], () => true, 'nextValidId');
    ib.connect(12);
    await ready;
    const contract = { symbol: 'XYZ', secType: SecType.STK, exchange: 'SMART', currency: 'USD' };
    const refusedP = collect(ib, [EventName.error], (ev, a) => a[1] === 354, 'error 354');
    ib.reqMktData(9101, contract, '', false, false);
    await refusedP;
    ib.reqMarketDataType(3);
    const delayedP = collect(ib, [EventName.tickPrice, EventName.marketDataType, EventName.error],
      (ev, a, seen) => [66, 67, 68].every((t) => seen.some((s) => s.ev === EventName.tickPrice && s.args[1] === t)),
      'delayed ticks');
    ib.reqMktData(9102, contract, '', false, false);
    const delayed = await delayedP;
    const type = delayed.find((s) => s.ev === EventName.marketDataType);
    check('delayed quotes without market data', type && type.args[0] === 9102 && type.args[1] === 3 &&
      delayed.some((s) => s.ev === EventName.error && s.args[1] === 10167) &&
      errors.every((e) => e.code === 354 || e.code === 10167), JSON.stringify(errors));
    ib.cancelMktData(9102);
  } catch (e) {
    check('delayed quotes without market data', false, e.message);
  } finally {
    ib.disconnect();
    sim.kill('SIGTERM');
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
