'use strict';

// Bursts of whole-state updates that arrive faster than frames are drawn: the
// screen ends as the last state's rendering, nothing the page keeps across
// states is lost, and hotkeys act on the latest quote without waiting for a draw.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState } = require('./harness');

const { describe } = test;

const BINDINGS = [{ key: 'F2', action: 'limit_buy', quantity: 3, price_offset: 0.05 }];
const ctx = usePage(test, { page: { responses: { get_hotkeys: { value: BINDINGS } } } });
const it = ctx.it;

const ACCOUNT = { id: 'A1', accountCode: 'PAPER-1', paperMoney: true, tradeAssetTypes: ['STOCK'], currency: 'USD' };

function order(id, over = {}) {
  return Object.assign(
    {
      orderChainId: id,
      orderId: 'o' + id,
      instrument: 'XYZ',
      side: 'BUY',
      type: 'LIMIT',
      status: 'WORKING',
      quantity: 100,
      filledQuantity: 0,
      limitPrice: 10,
      averagePrice: null,
      transactionTime: '2024-03-04T14:00:00Z',
      legs: [{ positionEffect: 'OPENING' }],
    },
    over,
  );
}

function position(symbol, quantity, cost) {
  return { symbol, quantity, cost, costBasis: cost / 10, positionKey: { positionCode: 'PC-' + symbol } };
}

// Emits every state in one go, as a burst that lands between two frames.
async function burst(t, states) {
  await t.page.evaluate((list) => {
    for (const state of list) window.__bridge.emit('state-update', { state });
  }, states);
  await t.settle();
}

// Everything the tables, metrics, toolbar and order bar show.
async function screen(t) {
  return t.page.evaluate(() => {
    const rows = (id) =>
      Array.from(document.getElementById(id).rows).map((r) => ({
        cls: r.className,
        cells: Array.from(r.cells).map((c) => [c.className, c.textContent, c.title]),
      }));
    const cell = (id) => {
      const n = document.getElementById(id);
      return [n.className, n.textContent, n.classList.contains('hidden')];
    };
    return {
      positions: rows('positions-body'),
      orders: rows('orders-body'),
      cells: [
        'm-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin', 'pos-count', 'ord-count', 'positions-empty',
        'orders-empty', 'account-desc', 'ob-quote', 'ob-borrow',
      ].map(cell),
      accounts: Array.from(document.getElementById('account-select').options).map((o) => [o.value, o.textContent, o.selected]),
    };
  });
}

describe('bursts of state updates', () => {
  it('leaves the screen as the last state renders on its own', async () => {
    const t = ctx.t;
    await t.connected();
    await t.fill('#ob-symbol', 'XYZ');
    await t.blur();
    const states = [];
    for (let i = 0; i <= 30; i++) {
      const positions = [position('AAA', 100 + i, 1000 + i), position('BBB', -50, 500), position('CCC', i % 2, 10)];
      if (i % 3 === 0) positions.reverse();
      if (i % 4 === 1) positions.splice(1, 1);
      states.push(
        appState({
          accounts: [ACCOUNT, { id: 'A2', accountCode: 'LIVE-2', paperMoney: false }],
          current_account: ACCOUNT,
          metrics: i === 17 ? undefined : { equity: 1000 + i, stockBuyingPower: 5000, openPl: i % 2 ? -i : i, dayClosedPl: 1, initialMargin: 3 },
          positions,
          orders: [
            order('1', { status: i < 20 ? 'WORKING' : 'FILLED', filledQuantity: i < 20 ? 0 : 100, averagePrice: i < 20 ? null : 10 }),
            order('2', { transactionTime: '2024-03-04T14:0' + (i % 10) + ':00Z', limitPrice: 11 + i }),
            order('3', { status: i % 2 ? 'REJECTED' : 'WORKING', rejectReason: i % 2 ? 'no' : undefined }),
          ],
          prices: { XYZ: { symbol: 'XYZ', bid: 10 + i / 100, ask: 10.5 + i / 100, last: 10.2 } },
          instruments: [{ symbol: 'XYZ', additionalFields: { VELOCITY_EASY_TO_BORROW: i % 2 ? 'true' : 'false' } }],
        }),
      );
    }
    // Drawn once before, so the burst has rows to update rather than create.
    await burst(t, states.slice(0, 1));
    await burst(t, states.slice(1, 13));
    await burst(t, states.slice(13));
    const afterBurst = await screen(t);

    const fresh = await ctx.open({ responses: { get_hotkeys: { value: BINDINGS } } });
    await fresh.connected();
    await fresh.fill('#ob-symbol', 'XYZ');
    await fresh.blur();
    await burst(fresh, [states[states.length - 1]]);
    assert.deepEqual(afterBurst, await screen(fresh));
    assert.equal(afterBurst.positions.length, 3);
    assert.equal(afterBurst.orders.length, 3);
  });

  it('keeps every order, locate state and realised P&L that passed inside a burst', async () => {
    const t = ctx.t;
    await t.connected();
    const opening = order('open', {
      status: 'FILLED', filledQuantity: 100, averagePrice: 10, transactionTime: '2024-03-04T14:00:00Z',
    });
    const closing = order('close', {
      side: 'SELL', status: 'FILLED', filledQuantity: -100, averagePrice: 12, transactionTime: '2024-03-04T14:05:00Z',
      legs: [{ positionEffect: 'CLOSING' }],
    });
    const locate = (id, status, quote) => ({
      id, symbol: 'L' + id, requestedQuantity: 100, destination: 'D', status, quote, createdAt: '2024-03-04T14:59:00Z',
    });
    const offer = { availableQuantity: 100, ratePerShare: 0.01, totalCost: 1, expiresAt: '2024-03-04T15:00:40Z' };
    const states = [
      appState({ orders: [order('w1', { transactionTime: '2024-03-04T13:00:00Z' })] }),
      appState({ orders: [opening], short_locate_requests: [locate('1', 'PENDING')] }),
      appState({ short_locate_requests: [locate('2', 'QUOTED', offer)] }),
      appState({ orders: [order('w1', { status: 'CANCELLED', transactionTime: '2024-03-04T13:00:00Z' })] }),
      appState({ orders: [closing] }),
      appState({ short_locate_requests: [locate('3', 'FAILED')] }),
      appState({}),
    ];
    await burst(t, states);

    const rows = await t.rows('#orders-body');
    assert.deepEqual(
      rows.map((r) => [r[0], r[1], r[7], r[8]]),
      [
        ['XYZ', 'SELL', '+200.00', 'FILLED'],
        ['XYZ', 'BUY', '--', 'FILLED'],
        ['XYZ', 'BUY', '--', 'CANCELLED'],
      ],
    );
    assert.equal(await t.textContent('#ord-count'), '3');
    assert.deepEqual(
      (await t.rows('#locate-body')).map((r) => [r[0], r[3]]),
      [
        ['L3', 'FAILED'],
        ['L2', 'QUOTED'],
        ['L1', 'PENDING'],
      ],
    );
    assert.equal(await t.shown('#locate-quote'), true);
    assert.equal(await t.textContent('#lq-symbol'), 'L2');
    assert.equal(await t.textContent('#lq-countdown'), '36s'); // the overlay's 4.3 s went by first
  });

  it('acts on a hotkey against the latest quote before the burst is drawn', async () => {
    const t = ctx.t;
    await t.connected(appState({ prices: { XYZ: { symbol: 'XYZ', bid: 9, ask: 9.5, last: 9.2 } } }));
    await t.fill('#ob-symbol', 'XYZ');
    await t.blur();
    await t.clearCalls();
    // States and the key press in one task: no frame can be drawn in between.
    const sent = await t.page.evaluate(() => {
      for (let i = 1; i <= 40; i++) {
        const bid = 10 + i / 100;
        window.__bridge.emit('state-update', {
          state: { prices: { XYZ: { symbol: 'XYZ', bid, ask: bid + 0.02, last: bid } }, orders: [], positions: [] },
        });
      }
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'F2', bubbles: true, cancelable: true }));
      return window.__bridge.calls.filter((c) => c.command === 'place_order').map((c) => c.args);
    });
    assert.deepEqual(sent, [{ symbol: 'XYZ', side: 'BUY', orderType: 'LIMIT', quantity: 3, price: 10.45, tif: 'DAY' }]);
    await t.settle();
    assert.equal(await t.textContent('#ob-quote .bid'), '10.40');
  });
});
