// Captures the placeOrder messages @stoqey/ib sends at server version 178,
// byte for byte, for the outgoing vectors of this directory: a loopback
// server answers the handshake with version 178 and keeps every frame the
// library writes. Each order gives every field of the Order object (an
// order left with fields out goes out with empty fields, see
// vectors/library-quirks). Usage, with @stoqey/ib 1.6.10 installed
// (tests/tools/sim/package.json):
//   node capture_stoqey.js OUT_DIR
// writes one .bin per order named in `orders` below.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { IBApi, EventName } = require('@stoqey/ib');

const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node capture_stoqey.js OUT_DIR');
  process.exit(2);
}

const contract = { conId: 0, symbol: 'XYZ', secType: 'STK', lastTradeDateOrContractMonth: '', strike: 0, right: '',
  multiplier: '', exchange: 'SMART', primaryExch: '', currency: 'USD', localSymbol: '', tradingClass: '' };

// An order with every field at the value a plain stock order sends.
function order(fields) {
  return {
    action: 'BUY', totalQuantity: 0, orderType: 'MKT', lmtPrice: undefined, auxPrice: undefined, tif: 'DAY',
    ocaGroup: '', account: 'DU123', openClose: '', origin: 0, orderRef: '', transmit: true, parentId: 0,
    blockOrder: false, sweepToFill: false, displaySize: 0, triggerMethod: 0, outsideRth: false, hidden: false,
    discretionaryAmt: 0, goodAfterTime: '', goodTillDate: '', faGroup: '', faMethod: '', faPercentage: '',
    modelCode: '', shortSaleSlot: 0, designatedLocation: '', exemptCode: -1, ocaType: 0, rule80A: '',
    settlingFirm: '', allOrNone: false, eTradeOnly: false, firmQuoteOnly: false, auctionStrategy: 0,
    overridePercentageConstraints: false, continuousUpdate: false, optOutSmartRouting: false, clearingAccount: '',
    clearingIntent: '', notHeld: false, algoStrategy: '', algoId: '', whatIf: false, solicited: false,
    randomizeSize: false, randomizePrice: false, conditions: [], adjustableTrailingUnit: 0, extOperator: '',
    mifid2DecisionMaker: '', mifid2DecisionAlgo: '', mifid2ExecutionTrader: '', mifid2ExecutionAlgo: '',
    dontUseAutoPriceForHedge: false, isOmsContainer: false, discretionaryUpToLimitPrice: false,
    autoCancelParent: false, advancedErrorOverride: '', manualOrderTime: '',
    ...fields,
  };
}

// The recorded vectors this capture reproduces (a check of the method) and
// the bracket it adds: a parent and its two exits in one OCA group, held
// (transmit 0) until the last one.
const oca = 'velmora-7-50-1766037600000';
const orders = [
  ['out_11_placeOrder_lmt_sell_100_xyz_187.5_day.bin', 42,
    order({ action: 'SELL', totalQuantity: 100, orderType: 'LMT', lmtPrice: 187.5 })],
  ['out_12_placeOrder_mkt_buy_10_xyz_gtc.bin', 43, order({ totalQuantity: 10, tif: 'GTC' })],
  ['out_25_placeOrder_stp_sell_100_xyz_182.5_gtc.bin', 44,
    order({ action: 'SELL', totalQuantity: 100, orderType: 'STP', auxPrice: 182.5, tif: 'GTC' })],
  ['out_28_placeOrder_bracket_parent_lmt_buy_100_xyz_184.2.bin', 50,
    order({ totalQuantity: 100, orderType: 'LMT', lmtPrice: 184.2, transmit: false })],
  ['out_29_placeOrder_bracket_stop_stp_sell_100_xyz_183.8.bin', 51,
    order({ action: 'SELL', totalQuantity: 100, orderType: 'STP', auxPrice: 183.8, tif: 'GTC', ocaGroup: oca,
      ocaType: 2, parentId: 50, transmit: false })],
  ['out_30_placeOrder_bracket_target_lmt_sell_100_xyz_185.bin', 52,
    order({ action: 'SELL', totalQuantity: 100, orderType: 'LMT', lmtPrice: 185, tif: 'GTC', ocaGroup: oca,
      ocaType: 2, parentId: 50, transmit: true })],
];

function frame(fields) {
  const payload = Buffer.from(fields.map((f) => f + '\0').join(''), 'utf8');
  const len = Buffer.alloc(4);
  len.writeUInt32BE(payload.length);
  return Buffer.concat([len, payload]);
}

const captured = [];
const server = net.createServer((sock) => {
  let buf = Buffer.alloc(0);
  let hello = false;
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (!hello) {
      if (buf.length < 8) return;
      const n = buf.readUInt32BE(4);
      if (buf.length < 8 + n) return;
      buf = buf.subarray(8 + n);
      hello = true;
      sock.write(frame(['178', '20250115 09:30:00 EST']));
    }
    while (buf.length >= 4) {
      const n = buf.readUInt32BE(0);
      if (buf.length < 4 + n) break;
      const whole = buf.subarray(0, 4 + n);
      buf = buf.subarray(4 + n);
      const id = whole.subarray(4).toString('utf8').split('\0')[0];
      if (id === '71') sock.write(Buffer.concat([frame(['15', '1', 'DU123']), frame(['9', '1', '42'])]));
      if (id === '3') captured.push(Buffer.from(whole));
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  const ib = new IBApi({ host: '127.0.0.1', port: server.address().port });
  ib.on(EventName.error, (err, code) => console.error(`error ${code}: ${err && err.message}`));
  ib.once(EventName.nextValidId, () => {
    for (const [, id, o] of orders) ib.placeOrder(id, contract, o);
    const deadline = Date.now() + 5000;
    const wait = setInterval(() => {
      if (captured.length < orders.length && Date.now() < deadline) return;
      clearInterval(wait);
      if (captured.length !== orders.length) {
        console.error(`captured ${captured.length} of ${orders.length} orders`);
        process.exit(1);
      }
      orders.forEach(([file], i) => fs.writeFileSync(path.join(outDir, file), captured[i]));
      console.log(`server version ${ib.serverVersion}; wrote ${orders.length} frames to ${outDir}`);
      ib.disconnect();
      server.close();
      process.exit(0);
    }, 50);
  });
  ib.connect(7);
});
