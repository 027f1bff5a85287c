'use strict';

// Stop orders on the page: the order bar's stop types and their checks, the
// warning for a stop that would trigger at once, the stop hotkeys, changing a
// working order from the orders table, the positions' protection marks and
// figures, and the standing alert of a stop that was not replaced.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState } = require('./harness');

const { describe } = test;

const BINDINGS = [
  { key: 'Alt+1', action: 'stop_buy', quantity: 5, price_offset: 0.25 },
  { key: 'Alt+2', action: 'stop_sell', quantity: 5, price_offset: 0 },
  { key: 'Alt+3', action: 'stop_buy', quantity: 5, price_offset: 0.1, price_base: 'quote' },
  { key: 'Alt+4', action: 'stop_position', quantity: null, price_offset: 0.5 },
  { key: 'Alt+5', action: 'stop_to_breakeven', quantity: null, price_offset: null },
];

const ctx = usePage(test, { page: { responses: { get_hotkeys: { value: BINDINGS } } } });
const it = ctx.it;

const QUOTE = { XYZ: { symbol: 'XYZ', bid: 10, ask: 10.02, last: 10.01 } };

function stopOrder(over) {
  return Object.assign(
    {
      orderChainId: 'S1', orderId: 'S1', instrument: 'XYZ', side: 'SELL', type: 'STOP_MARKET', status: 'WORKING',
      quantity: 100, remainingQuantity: 100, limitPrice: null, stopPrice: 9, transactionTime: '2024-03-04T14:00:00Z',
    },
    over,
  );
}

async function withSymbol(t, state) {
  await t.connected(state || appState({ prices: QUOTE }));
  await t.fill('#ob-symbol', 'XYZ');
  await t.blur();
}

async function pick(t, type) {
  await t.page.locator('#ob-type').selectOption(type);
  await t.settle();
}

describe('order bar', () => {
  it('shows the stop field for the stop types only, and the limit price for the limit types', async () => {
    const t = ctx.t;
    await withSymbol(t);
    const look = async () => [await t.visible('#ob-stop'), await t.page.locator('#ob-price').isDisabled()];
    assert.deepEqual(await look(), [false, false]);
    await pick(t, 'STOP_MARKET');
    assert.deepEqual(await look(), [true, true]);
    await pick(t, 'STOP_LIMIT');
    assert.deepEqual(await look(), [true, false]);
    await pick(t, 'MARKET');
    assert.deepEqual(await look(), [false, true]);
    assert.deepEqual(
      await t.page.locator('#ob-type option').evaluateAll((os) => os.map((o) => o.value + ':' + o.textContent)),
      ['LIMIT:LIMIT', 'MARKET:MARKET', 'STOP_MARKET:STOP', 'STOP_LIMIT:STOP LIMIT'],
    );
  });

  it('refuses a stop without a sound stop price, and a stop limit without a limit price', async () => {
    const t = ctx.t;
    await withSymbol(t);
    const cases = [
      ['STOP_MARKET', '', '', 'Enter stop price'],
      ['STOP_MARKET', '', '0', 'Stop price must be above 0'],
      ['STOP_MARKET', '', '-2', 'Stop price must be above 0'],
      ['STOP_LIMIT', '', '10.5', 'Enter limit price'],
      ['STOP_LIMIT', '-1', '10.5', 'Enter limit price'],
      ['STOP_LIMIT', '10.6', '', 'Enter stop price'],
    ];
    for (const [type, price, stop, status] of cases) {
      await pick(t, type);
      if (type === 'STOP_LIMIT') await t.fill('#ob-price', price);
      await t.fill('#ob-stop', stop);
      await t.click('#ob-send');
      assert.equal(await t.text('#ob-status'), status, [type, price, stop].join(' '));
    }
    assert.deepEqual(await t.calls('place_order'), []);

    await t.fill('#ob-price', '10.6');
    await t.fill('#ob-stop', '10.5');
    await t.click('#ob-send');
    assert.equal(await t.text('#ob-status'), 'Order sent');
    assert.deepEqual((await t.calls('place_order')).map((c) => c.args), [
      { symbol: 'XYZ', side: 'BUY', orderType: 'STOP_LIMIT', quantity: 1, price: 10.6, stopPrice: 10.5, tif: 'DAY' },
    ]);
  });

  it('warns of a stop that would trigger at once and sends it only on a second press', async () => {
    const t = ctx.t;
    await withSymbol(t);
    await pick(t, 'STOP_MARKET');
    // A buy stop at the ask: warned, then sent on the second press.
    await t.fill('#ob-stop', '10.02');
    await t.click('#ob-send');
    const warning = 'Buy stop 10.02 is at or below the ask 10.02: it would trigger at once';
    assert.equal(await t.text('#ob-warning'), warning + '. Press SEND again to send it');
    assert.equal(await t.text('#ob-status'), warning);
    assert.equal((await t.calls('place_order')).length, 0);
    // Changed before the second press: warned afresh.
    await t.fill('#ob-stop', '9.5');
    await t.click('#ob-send');
    assert.equal((await t.calls('place_order')).length, 0);
    await t.click('#ob-send');
    assert.equal(await t.visible('#ob-warning'), false);
    assert.equal(await t.text('#ob-status'), 'Order sent');
    // A second press long after the warning counts as a first one.
    await t.click('#ob-sell');
    await t.fill('#ob-stop', '10');
    await t.click('#ob-send');
    assert.match(await t.text('#ob-warning'), /^Sell stop 10.00 is at or above the bid 10.00/);
    await t.advance(11000);
    await t.click('#ob-send');
    assert.equal((await t.calls('place_order')).length, 1);
    // Beyond the market: sent at once.
    await t.fill('#ob-stop', '9.9');
    await t.click('#ob-send');
    assert.equal(await t.visible('#ob-warning'), false);
    assert.deepEqual((await t.calls('place_order')).map((c) => [c.args.side, c.args.stopPrice]), [
      ['BUY', 9.5],
      ['SELL', 9.9],
    ]);
  });
});

describe('stop hotkeys', () => {
  it('prices stops from the last price or the quote, and asks twice for one that would trigger at once', async () => {
    const t = ctx.t;
    await withSymbol(t);
    await t.press('Alt+1');
    assert.equal(await t.text('#ob-status'), 'Stop buy sent: 5 XYZ @ 10.26');
    await t.press('Alt+3');
    assert.equal(await t.text('#ob-status'), 'Stop buy sent: 5 XYZ @ 10.12');
    // A sell stop at the last price sits above the bid.
    await t.press('Alt+2');
    assert.equal(await t.text('#ob-status'), 'Sell stop 10.01 is at or above the bid 10.00: it would trigger at once');
    assert.match(await t.text('#ob-warning'), /Press Alt\+2 again to send it$/);
    await t.press('Alt+2');
    assert.equal(await t.text('#ob-status'), 'Stop sell sent: 5 XYZ @ 10.01');
    assert.deepEqual((await t.calls('place_order')).map((c) => c.args), [
      { symbol: 'XYZ', side: 'BUY', orderType: 'STOP_MARKET', quantity: 5, price: null, stopPrice: 10.26, tif: 'DAY' },
      { symbol: 'XYZ', side: 'BUY', orderType: 'STOP_MARKET', quantity: 5, price: null, stopPrice: 10.12, tif: 'DAY' },
      { symbol: 'XYZ', side: 'SELL', orderType: 'STOP_MARKET', quantity: 5, price: null, stopPrice: 10.01, tif: 'DAY' },
    ]);
  });

  it('protects what no working stop covers, on the closing side', async () => {
    const t = ctx.t;
    const state = (positions, orders) => appState({ prices: QUOTE, positions, orders });
    await withSymbol(t, state([{ symbol: 'XYZ', quantity: 100, cost: 950 }], []));
    await t.press('Alt+4');
    await t.emit('state-update', { state: state([{ symbol: 'XYZ', quantity: 100, cost: 950 }], [stopOrder({ quantity: 40, remainingQuantity: 40 })]) });
    await t.press('Alt+4');
    await t.emit('state-update', { state: state([{ symbol: 'XYZ', quantity: 100, cost: 950 }], [stopOrder({ quantity: 100, remainingQuantity: 100 })]) });
    await t.press('Alt+4');
    assert.equal(await t.text('#ob-status'), 'Stop already working for XYZ: 100 shares');
    await t.emit('state-update', { state: state([{ symbol: 'XYZ', quantity: -30, cost: -300 }], []) });
    await t.press('Alt+4');
    assert.deepEqual((await t.calls('place_order')).map((c) => [c.args.side, c.args.quantity, c.args.stopPrice]), [
      ['SELL', 100, 9.51],
      ['SELL', 60, 9.51],
      ['BUY', 30, 10.51],
    ]);
  });

  it('moves the working stop to the average price', async () => {
    const t = ctx.t;
    const stops = [stopOrder(), stopOrder({ orderChainId: 'S2', orderId: 'S2', type: 'STOP_LIMIT', stopPrice: 9, limitPrice: 8.9, quantity: 50 })];
    await withSymbol(t, appState({ prices: QUOTE, positions: [{ symbol: 'XYZ', quantity: 150, cost: 1425 }], orders: stops }));
    await t.press('Alt+5');
    assert.equal(await t.text('#ob-status'), 'XYZ stop moved to 9.5');
    assert.deepEqual((await t.calls('modify_order')).map((c) => c.args), [
      { orderChainId: 'S1', stopPrice: 9.5 },
      { orderChainId: 'S2', stopPrice: 9.5, price: 9.4 }, // the stop limit keeps its distance
    ]);

    // Without a stop there is nothing to move.
    await t.emit('state-update', { state: appState({ prices: QUOTE, positions: [{ symbol: 'XYZ', quantity: 150, cost: 1425 }], orders: stops.map((o) => Object.assign({}, o, { status: 'CANCELLED' })) }) });
    await t.press('Alt+5');
    assert.equal(await t.text('#ob-status'), 'No working stop for XYZ');
  });
});

describe('changing a working order', () => {
  it('nudges the chosen order by ticks, adding up presses made while a change is on its way', async () => {
    const t = ctx.t;
    const limit = stopOrder({ orderChainId: 'L1', orderId: 'L1', type: 'LIMIT', side: 'BUY', stopPrice: null, limitPrice: 9.5, transactionTime: '2024-03-04T13:00:00Z' });
    await t.connected(appState({ prices: QUOTE, orders: [stopOrder(), limit] }));
    // Nothing chosen: the arrows do nothing.
    await t.press('ArrowUp');
    assert.deepEqual(await t.calls('modify_order'), []);

    await t.click('#orders-body tr:first-child td:nth-child(3)');
    assert.deepEqual(await t.classes('#orders-body tr:first-child'), ['selected']);
    await t.respond('modify_order', { hold: true });
    await t.press('ArrowUp');
    assert.equal(await t.text('#ob-status'), 'Moving XYZ stop to 9.01...');
    await t.press('Shift+ArrowUp');
    await t.press('ArrowDown');
    assert.equal((await t.calls('modify_order')).length, 1, 'one change at a time');
    // DXtrade replaces: the next change goes to the new order.
    await t.release('modify_order', { value: 'Replaced: new order {"orderId":"S9","orderChainId":"S9"}' });
    await t.release('modify_order', { value: 'Order S9 modified' });
    assert.deepEqual((await t.calls('modify_order')).map((c) => c.args), [
      { orderChainId: 'S1', stopPrice: 9.01 },
      { orderChainId: 'S9', stopPrice: 9.1 },
    ]);
    assert.equal(await t.text('#ob-status'), 'XYZ stop moved to 9.1');

    // The limit order's price is its limit.
    await t.respond('modify_order', { value: 'Order L1 modified' });
    await t.click('#orders-body tr:nth-child(2) td:nth-child(1)');
    await t.press('ArrowDown');
    assert.deepEqual((await t.calls('modify_order')).at(-1).args, { orderChainId: 'L1', price: 9.49 });
  });

  it('takes a typed price, and asks twice before moving a stop where it would trigger', async () => {
    const t = ctx.t;
    await t.connected(appState({ prices: QUOTE, orders: [stopOrder()] }));
    const stopCell = '#orders-body tr:first-child td:nth-child(6)';
    await t.click(stopCell);
    await t.click(stopCell);
    await t.page.locator(stopCell + ' input').fill('9.25');
    await t.page.keyboard.press('Enter');
    await t.settle();
    assert.equal(await t.page.locator(stopCell + ' input').count(), 0);
    // A sell stop above the bid would sell at once.
    await t.click(stopCell);
    await t.page.locator(stopCell + ' input').fill('10.5');
    await t.page.keyboard.press('Enter');
    await t.settle();
    assert.match(await t.text('#ob-warning'), /^Sell stop 10.50 is at or above the bid 10.00: it would trigger at once. Press Enter again/);
    assert.equal((await t.calls('modify_order')).length, 1);
    await t.page.keyboard.press('Enter');
    await t.settle();
    assert.deepEqual((await t.calls('modify_order')).map((c) => c.args.stopPrice), [9.25, 10.5]);
    // Escape leaves the field without a change, and opens no dialog.
    await t.click(stopCell);
    await t.page.keyboard.press('Escape');
    await t.settle();
    assert.equal(await t.page.locator(stopCell + ' input').count(), 0);
    assert.equal(await t.visible('#config-modal'), false);
  });
});

describe('positions and alerts', () => {
  it('marks each position as fully, partly or not protected, with its average, last and open P&L', async () => {
    const t = ctx.t;
    const positions = [
      { symbol: 'XYZ', quantity: 100, cost: 950, costBasis: 950 },
      { symbol: 'ABC', quantity: 10, cost: 210, costBasis: 21 },
      { symbol: 'SH', quantity: -20, cost: -1000, costBasis: -1000 },
    ];
    await t.connected(
      appState({
        prices: { XYZ: { bid: 10, ask: 10.02, last: 10.01 }, ABC: { last: 20 }, SH: { last: 48 } },
        positions,
        orders: [
          stopOrder({ stopPrice: 9.2 }),
          stopOrder({ orderChainId: 'S3', orderId: 'S3', instrument: 'ABC', quantity: 4, remainingQuantity: 4, stopPrice: 19 }),
          // a buy stop does not protect a long, nor a filled one anything
          stopOrder({ orderChainId: 'S4', orderId: 'S4', instrument: 'ABC', side: 'BUY', quantity: 10, stopPrice: 25 }),
          stopOrder({ orderChainId: 'S5', orderId: 'S5', instrument: 'SH', side: 'BUY', status: 'FILLED', stopPrice: 50 }),
        ],
      }),
    );
    assert.deepEqual(await t.rows('#positions-body'), [
      ['XYZ', '100.0', '9.50', '10.01', '+51.00', '950.00', '950.00', 'Stop @ 9.20', 'Close'],
      ['ABC', '10.0', '21.00', '20.00', '-10.00', '210.00', '21.00', 'Stop 4/10 @ 19.00', 'Close'],
      ['SH', '-20.0', '50.00', '48.00', '+40.00', '-1000.00', '-1000.00', 'No stop', 'Close'],
    ]);
    const marks = await t.page.locator('#positions-body td:nth-child(8)').evaluateAll((c) => c.map((n) => n.className));
    assert.deepEqual(marks, ['stop-full', 'stop-part', 'stop-none']);
    // The last price moves: the open P&L follows.
    await t.emit('state-update', { state: appState({ positions, prices: { XYZ: { bid: 9, ask: 9.02, last: 9 } } }) });
    assert.equal((await t.rows('#positions-body'))[0][4], '-50.00');
    // The marks follow the orders: XYZ's stop ends, ABC's partly fills.
    await t.emit('state-update', {
      state: appState({
        positions,
        orders: [
          stopOrder({ status: 'CANCELLED', stopPrice: 9.2 }),
          stopOrder({ orderChainId: 'S3', orderId: 'S3', instrument: 'ABC', quantity: 4, filledQuantity: 3, remainingQuantity: 1, stopPrice: 19 }),
        ],
      }),
    });
    assert.deepEqual((await t.rows('#positions-body')).map((r) => r[7]), ['No stop', 'Stop 1/10 @ 19.00', 'No stop']);
  });

  it('keeps a stop that was not replaced on screen until it is clicked away', async () => {
    const t = ctx.t;
    await t.connected(appState({ prices: QUOTE, orders: [stopOrder()] }));
    const text = 'XYZ stop not replaced: Stop price is off the tick grid; position unprotected';
    await t.emit('order-alert', { kind: 'not_replaced', symbol: 'XYZ', orderChainId: 'S1', text });
    await t.emit('order-alert', { kind: 'not_replaced', symbol: 'ABC', orderChainId: 'S2', text: '<b>ABC</b> order not replaced: x' });
    await t.emit('state-update', { state: appState({ prices: QUOTE }) });
    await t.advance(60000);
    assert.deepEqual(await t.page.locator('#order-alerts .order-alert').allTextContents(), [text, '<b>ABC</b> order not replaced: x']);
    await t.page.locator('#order-alerts .order-alert').first().click();
    await t.settle();
    assert.deepEqual(await t.page.locator('#order-alerts .order-alert').allTextContents(), ['<b>ABC</b> order not replaced: x']);
    await t.page.locator('#order-alerts .order-alert').first().click();
    await t.settle();
    assert.equal(await t.visible('#order-alerts'), false);
  });
});
