'use strict';

// Risk-sized entries on the page: the order bar's Stop and Risk $, the risk
// keys, Shift+click to set the stop, brackets grouped in the orders table,
// open P&L in R, the [risk_entry] settings and the unprotected alert.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState, T0 } = require('./harness');

const { describe } = test;

const BINDINGS = [
  { key: 'Alt+B', action: 'risk_buy', quantity: 99, price_offset: 0.05 },
  { key: 'Alt+S', action: 'risk_sell', quantity: null, price_offset: null },
];
const ANSWER = 'BUY 250 XYZ @ 10.05 \u00b7 stop 9.65 \u00b7 risk $100 \u00b7 target 10.85 (2R)';

const ctx = usePage(test, { page: { responses: { get_hotkeys: { value: BINDINGS }, risk_entry: { value: ANSWER } } } });
const it = ctx.it;

const QUOTE = { XYZ: { symbol: 'XYZ', bid: 10, ask: 10.02, last: 10.01 } };

async function chooseSymbol(t, state) {
  await t.connected(state || appState({ prices: QUOTE }));
  await t.respond('search_symbol', { value: { symbol: 'XYZ', description: 'XYZ Corp' } });
  await t.fill('#ob-symbol', 'xyz');
  await t.press('Enter');
  await t.blur();
}

const args = async (t) => (await t.calls('risk_entry')).map((c) => c.args);

describe('order bar', () => {
  it('sends risk_entry once Stop is filled: sized by Risk $, else the quantity', async () => {
    const t = ctx.t;
    await chooseSymbol(t);
    await t.fill('#ob-price', '10.05');
    // No stop: a plain order, as before.
    await t.click('#ob-send');
    assert.equal((await t.calls('place_order')).length, 1);

    await t.fill('#ob-risk-stop', '9.65');
    await t.fill('#ob-risk', '100');
    await t.click('#ob-send');
    assert.equal(await t.text('#ob-status'), ANSWER);
    await t.fill('#ob-risk', '');
    await t.fill('#ob-qty', '30');
    await t.click('#ob-sell');
    await t.page.locator('#ob-type').selectOption('MARKET');
    await t.click('#ob-send');
    assert.deepEqual(await args(t), [
      { symbol: 'XYZ', side: 'BUY', orderType: 'LIMIT', stopPrice: 9.65, risk: 100, price: 10.05 },
      { symbol: 'XYZ', side: 'SELL', orderType: 'MARKET', stopPrice: 9.65, quantity: 30 },
    ]);

    // What the order bar refuses itself, and what the native side refuses.
    for (const [risk, stop, status] of [['-5', '9.65', 'Risk $ must be above 0'], ['', '0', 'Stop price must be above 0']]) {
      await t.fill('#ob-risk', risk);
      await t.fill('#ob-risk-stop', stop);
      await t.click('#ob-send');
      assert.equal(await t.text('#ob-status'), status);
    }
    await t.respond('risk_entry', { error: 'Stop 9.65 is on the wrong side of the entry 10.00: a sell\'s stop goes above it' });
    await t.fill('#ob-risk-stop', '9.65');
    await t.click('#ob-send');
    assert.equal(await t.text('#ob-status'), 'Error: Stop 9.65 is on the wrong side of the entry 10.00: a sell\'s stop goes above it');
    assert.equal((await t.calls('risk_entry')).length, 3);
    assert.equal((await t.calls('place_order')).length, 1);

    // The stop types have a trigger of their own: the bracket's fields go.
    await t.page.locator('#ob-type').selectOption('STOP_MARKET');
    await t.settle();
    assert.deepEqual([await t.visible('#ob-risk-stop'), await t.visible('#ob-risk'), await t.visible('#ob-stop')], [false, false, true]);
    // Another symbol forgets the stop.
    await t.page.locator('#ob-type').selectOption('LIMIT');
    await t.fill('#ob-symbol', 'ABC');
    assert.equal(await t.page.locator('#ob-risk-stop').inputValue(), '');
  });

  it('takes the stop from a Shift+click on a Level 2 price or a print; a plain click prices the limit', async () => {
    const t = ctx.t;
    await chooseSymbol(t);
    const level = (price) => ({ price, size: 100, makers: [] });
    await t.emit('depth-update', { symbol: 'XYZ', bids: [level(10), level(9.8)], asks: [level(10.02)] });
    await t.emit('time-and-sales', { prints: [{ symbol: 'XYZ', timeMs: T0, price: 9.9, size: 100, exchange: 'NSDQ', bid: 10, ask: 10.02 }] });
    const value = (id) => t.page.locator(id).inputValue();

    await t.page.locator('#ladder-bids-body tr >> nth=1').click({ modifiers: ['Shift'] });
    await t.settle();
    assert.deepEqual([await value('#ob-risk-stop'), await value('#ob-price')], ['9.80', '']);
    await t.click('#ladder-asks-body tr >> nth=0');
    assert.deepEqual([await value('#ob-risk-stop'), await value('#ob-price')], ['9.80', '10.02']);
    await t.click('#tape-body tr >> nth=0');
    assert.equal(await value('#ob-risk-stop'), '9.80');
    await t.page.locator('#tape-body tr >> nth=0').click({ modifiers: ['Shift'] });
    await t.settle();
    assert.equal(await value('#ob-risk-stop'), '9.90');
    // With a stop type chosen, it is that order's trigger.
    await t.page.locator('#ob-type').selectOption('STOP_MARKET');
    await t.page.locator('#ladder-bids-body tr >> nth=0').click({ modifiers: ['Shift'] });
    await t.settle();
    assert.equal(await value('#ob-stop'), '10.00');
  });
});

describe('risk keys', () => {
  it('price the entry as the limit keys do and send the order bar\'s Stop and Risk $ when filled', async () => {
    const t = ctx.t;
    await chooseSymbol(t);
    await t.press('Alt+B');
    assert.equal(await t.text('#ob-status'), ANSWER);
    await t.fill('#ob-risk-stop', '10.40');
    await t.fill('#ob-risk', '50');
    await t.blur();
    await t.press('Alt+S');
    assert.deepEqual(await args(t), [
      // The binding's quantity is not used: the risk sizes the entry.
      { symbol: 'XYZ', side: 'BUY', orderType: 'LIMIT', price: 10.05 },
      { symbol: 'XYZ', side: 'SELL', orderType: 'LIMIT', price: 10.02, stopPrice: 10.4, risk: 50 },
    ]);

    // A delayed quote does not price an entry.
    await t.emit('state-update', { state: appState({ prices: { XYZ: Object.assign({ delayed: true }, QUOTE.XYZ) } }) });
    await t.press('Alt+B');
    assert.equal(await t.text('#ob-status'), 'XYZ quote is delayed 15 min; limit price not set from it');
    assert.equal((await t.calls('risk_entry')).length, 2);

    await t.press('?');
    const labels = await t.rows('#splash-trading');
    assert.deepEqual(labels, [
      ['Alt+B', 'Risk Buy (sized, with stop and target)'],
      ['Alt+S', 'Risk Sell (sized, with stop and target)'],
    ]);
  });
});

describe('brackets', () => {
  const order = (id, type, over) =>
    Object.assign(
      { orderChainId: id, orderId: id, instrument: 'XYZ', side: 'SELL', type, status: 'WORKING', quantity: 100, limitPrice: null, stopPrice: null, transactionTime: '2024-03-04T14:00:00Z' },
      over,
    );
  const ORDERS = [
    order('E1', 'LIMIT', { side: 'BUY', status: 'FILLED', limitPrice: 10, transactionTime: '2024-03-04T13:00:00Z' }),
    order('S1', 'STOP_MARKET', { stopPrice: 9.6, transactionTime: '2024-03-04T13:01:00Z' }),
    order('T1', 'LIMIT', { limitPrice: 10.8, transactionTime: '2024-03-04T13:01:00Z' }),
    order('X1', 'LIMIT', { instrument: 'ABC', side: 'BUY', limitPrice: 5, transactionTime: '2024-03-04T14:30:00Z' }),
    order('X0', 'LIMIT', { instrument: 'ABC', side: 'BUY', limitPrice: 5, transactionTime: '2024-03-04T12:00:00Z' }),
  ];
  const BRACKET = {
    id: 'b1', account: 'A1', symbol: 'XYZ', side: 'BUY', quantity: 100, entryType: 'LIMIT', entryPrice: 10, stopPrice: 9.6,
    targetPrice: 10.8, risk: 40, targetR: 2, entryChainId: 'E1', stopChainId: 'S1', targetChainId: 'T1', filled: 100,
    phase: 'open', native: false, unprotected: null,
  };

  it('groups a bracket\'s stop and target beneath its entry and shows the position\'s P&L in R', async () => {
    const t = ctx.t;
    await t.respond('get_brackets', { value: [] });
    const positions = [{ symbol: 'XYZ', quantity: 100, cost: 1000 }];
    await t.connected(appState({ orders: ORDERS, positions, prices: { XYZ: { symbol: 'XYZ', bid: 10.19, ask: 10.21, last: 10.2 } } }));
    assert.ok((await t.calls('get_brackets')).length >= 1, 'asked for once connected');
    const table = async () => (await t.rows('#orders-body')).map((r) => [r[0], r[2], r[8]]);
    // Before the list comes, by time: the legs above their entry.
    assert.deepEqual((await table()).map((r) => r[1]), ['LIMIT', 'STOP_MARKET', 'LIMIT', 'LIMIT', 'LIMIT']);

    await t.emit('brackets', [BRACKET]);
    assert.deepEqual(await table(), [
      ['ABC', 'LIMIT', 'WORKING'],
      ['XYZ', 'LIMIT \u00b7 entry', 'FILLED'],
      ['XYZ', 'STOP_MARKET \u00b7 stop', 'WORKING'],
      ['XYZ', 'LIMIT \u00b7 target', 'WORKING'],
      ['ABC', 'LIMIT', 'WORKING'],
    ]);
    assert.deepEqual(await t.classes('#orders-body tr >> nth=2'), ['bracket-leg']);
    // 100 shares up 0.20 against a planned risk of $40.
    assert.equal((await t.rows('#positions-body'))[0][4], '+20.00 (+0.50R)');

    // R is the bracket's own shares' move against its risk per share: an
    // entry filled in part is still 0.50R up, whatever else the position holds.
    await t.emit('brackets', [Object.assign({}, BRACKET, { phase: 'entering', filled: 50 })]);
    assert.equal((await t.rows('#positions-body'))[0][4], '+20.00 (+0.50R)');
    // A short bracket gains as the price falls: entered at 10.40, risking 0.40 a share.
    await t.emit('brackets', [Object.assign({}, BRACKET, { side: 'SELL', entryChainId: null, entryPrice: 10.4, stopPrice: 10.8 })]);
    assert.equal((await t.rows('#positions-body'))[0][4], '+20.00 (+0.50R)');
    await t.emit('brackets', [Object.assign({}, BRACKET, { phase: 'closed' })]);
    assert.equal((await t.rows('#positions-body'))[0][4], '+20.00');
  });

  it('shows an unprotected bracket as a standing alert, as text', async () => {
    const t = ctx.t;
    await t.connected(appState());
    const text = 'UNPROTECTED: XYZ 100 shares: <b>stop refused</b>';
    await t.emit('order-alert', { kind: 'unprotected', symbol: 'XYZ', orderChainId: 'E1', text });
    assert.equal(await t.textContent('#order-alerts'), text);
    assert.equal(await t.page.locator('#order-alerts b').count(), 0);
  });
});

describe('settings', () => {
  const RISK_ENTRY = { risk_per_trade: 100, stop_offset: 0.2, stop_offset_percent: null, target_r: 2, max_shares: 1000, max_notional: null, require_stop: true };

  it('edits [risk_entry] and refuses a value the file would refuse', async () => {
    const t = ctx.t;
    await t.respond('get_config', { value: { broker_type: 'dxtrade', base_url: 'https://dx.example.test', username: '', password: '', gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null, risk_entry: RISK_ENTRY } });
    await t.press('Escape');
    const value = (id) => t.page.locator(id).inputValue();
    assert.deepEqual(
      [await value('#cfg-re-risk'), await value('#cfg-re-offset'), await value('#cfg-re-offset-pct'), await value('#cfg-re-target'), await value('#cfg-re-shares'), await value('#cfg-re-notional')],
      ['100', '0.2', '', '2', '1000', ''],
    );
    assert.equal(await t.page.locator('#cfg-re-require-stop').isChecked(), true);

    await t.fill('#cfg-re-offset-pct', '0.5');
    await t.click('#cfg-save');
    assert.equal(await t.text('#status-text'), 'Save failed: Risk-sized entries: set the stop offset in $ or in %, not both');
    await t.fill('#cfg-re-offset', '');
    await t.fill('#cfg-re-risk', '0');
    await t.click('#cfg-save');
    assert.equal(await t.text('#status-text'), 'Save failed: Risk-sized entries: 0 is not a number above 0');
    assert.equal((await t.calls('save_config')).length, 0);

    await t.fill('#cfg-re-risk', '250');
    await t.page.locator('#cfg-re-require-stop').uncheck();
    await t.click('#cfg-save');
    const saved = await t.calls('save_config');
    assert.equal(saved.length, 1);
    assert.deepEqual(saved[0].args.config.risk_entry, {
      require_stop: false, risk_per_trade: 250, stop_offset: null, stop_offset_percent: 0.5, target_r: 2, max_shares: 1000, max_notional: null,
    });
  });
});
