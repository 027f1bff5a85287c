'use strict';

// Main window: connection look, state rendering, the session order history and
// its realised P&L, row actions, account chooser, footer time.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState } = require('./harness');

const { describe } = test;
const ctx = usePage(test);
const it = ctx.it;

function order(over) {
  return Object.assign(
    {
      orderChainId: null,
      orderId: null,
      instrument: 'XYZ',
      side: 'BUY',
      type: 'LIMIT',
      status: 'WORKING',
      quantity: 100,
      filledQuantity: 0,
      limitPrice: 10,
      averagePrice: null,
      transactionTime: null,
      issueTime: null,
      legs: [{ positionEffect: 'OPENING' }],
    },
    over,
  );
}

const ACCOUNTS = [
  { id: 'A1', accountCode: 'DX-1', paperMoney: true, cashType: null, tradeAssetTypes: ['EQUITY', 'OPTION'], currency: 'USD' },
  { id: 'A2', accountCode: null, paperMoney: false, cashType: null, tradeAssetTypes: null, currency: null },
];

describe('connection look', () => {
  it('starts disconnected and follows connection-status both ways', async () => {
    const t = ctx.t;
    assert.equal(await t.text('#connect-btn'), 'Connect');
    assert.deepEqual(await t.classes('#status-dot'), ['disconnected']);
    assert.equal(await t.text('#status-text'), 'Disconnected');
    assert.equal(await t.visible('#order-bar'), false);
    assert.equal(await t.visible('#account-select'), false);
    for (const id of ['#m-equity', '#m-bp', '#m-openpl', '#m-dayrpl', '#m-margin']) assert.equal(await t.text(id), '--');
    assert.equal(await t.text('#positions-empty'), 'No open positions');
    assert.equal(await t.text('#orders-empty'), 'No orders this session');
    assert.equal(await t.text('#last-update'), '--');
    assert.equal(await t.text('#version-badge'), 'v0.9.360 (6059ce93)');

    await t.connected(
      appState({
        current_account: ACCOUNTS[0],
        accounts: ACCOUNTS,
        metrics: { equity: 1000, stockBuyingPower: 4000, openPl: -12.5, dayClosedPl: null, initialMargin: 250 },
        positions: [{ symbol: 'XYZ', quantity: 10, cost: 100, costBasis: 10 }],
        orders: [order({ orderChainId: 'c1' })],
      }),
    );
    assert.equal(await t.text('#connect-btn'), 'Disconnect');
    assert.deepEqual(await t.classes('#connect-btn'), ['connected']);
    assert.deepEqual(await t.classes('#status-dot'), ['connected']);
    assert.equal(await t.text('#status-text'), 'dxTrade');
    assert.equal(await t.visible('#order-bar'), true);
    assert.equal(await t.visible('#account-select'), true);

    await t.page.locator('#ob-status').evaluate((n) => {
      n.textContent = 'something';
    });
    await t.emit('short-locate-destinations', ['ABC_SHORT_LOCATE']);
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.equal(await t.text('#connect-btn'), 'Connect');
    assert.deepEqual(await t.classes('#connect-btn'), []);
    assert.deepEqual(await t.classes('#status-dot'), ['disconnected']);
    assert.equal(await t.text('#status-text'), 'Disconnected');
    assert.equal(await t.visible('#order-bar'), false);
    assert.equal(await t.visible('#account-select'), false);
    assert.equal(await t.page.locator('#account-select option').count(), 0);
    assert.equal(await t.textContent('#account-desc'), '');
    assert.equal(await t.textContent('#ob-status'), '');
    for (const id of ['#m-equity', '#m-bp', '#m-openpl', '#m-dayrpl', '#m-margin']) {
      assert.equal(await t.text(id), '--');
      assert.deepEqual(await t.classes(id), ['metric-value']);
    }
    assert.deepEqual(await t.rows('#positions-body'), []);
    assert.deepEqual(await t.rows('#orders-body'), []);
    assert.equal(await t.text('#pos-count'), '0');
    assert.equal(await t.text('#ord-count'), '0');
    assert.equal(await t.visible('#positions-empty'), true);
    assert.equal(await t.visible('#orders-empty'), true);
    assert.equal(await t.visible('#locate-toggle'), false);
    assert.equal(await t.text('#last-update'), '--');
  });

  it('connects with the configured broker and fetches locate destinations', async () => {
    const t = ctx.t;
    await t.respond('get_config', { value: { broker_type: 'ibkr' } });
    await t.respond('connect', { hold: true });
    await t.respond('get_short_locate_destinations', { value: ['XYZ_SHORT_LOCATE'] });
    await t.click('#connect-btn');
    assert.equal(await t.text('#status-text'), 'Connecting to IBKR\u2026');
    assert.equal(await t.page.locator('#connect-btn').isDisabled(), true);
    await t.release('connect', { value: null });
    assert.equal(await t.page.locator('#connect-btn').isDisabled(), true, 'stays disabled until the event');
    assert.equal((await t.calls('get_short_locate_destinations')).length, 1);
    assert.equal(await t.visible('#locate-toggle'), true);
    await t.emit('connection-status', { connected: true, account: 'U1', status: 'Connected' });
    assert.equal(await t.page.locator('#connect-btn').isDisabled(), false);
    assert.equal(await t.text('#status-text'), 'IBKR');
  });

  it('reports connect, disconnect and refresh failures in the status text', async () => {
    const t = ctx.t;
    await t.respond('connect', { error: 'Connection failed: login failed: <b>bad</b>' });
    await t.press('c');
    assert.equal(await t.text('#status-text'), 'Error: Connection failed: login failed: <b>bad</b>');
    assert.equal(await t.page.locator('#connect-btn').isDisabled(), false);
    assert.equal(await t.page.locator('#status-text b').count(), 0);

    await t.respond('get_config', { error: 'boom' });
    await t.press('c');
    assert.equal(await t.text('#status-text'), 'Error: boom');
    assert.equal((await t.calls('connect')).length, 1, 'no connect after a failed get_config');

    await t.connected();
    await t.respond('refresh', { hold: true });
    await t.press('r');
    assert.equal(await t.text('#status-text'), 'Refreshing\u2026');
    await t.release('refresh', { error: 'Not connected' });
    assert.equal(await t.text('#status-text'), 'Refresh error: Not connected');
    await t.respond('refresh', { value: null });
    await t.press('r');
    assert.equal(await t.text('#status-text'), 'Refreshed');

    await t.respond('disconnect', { error: 'nope' });
    await t.press('d');
    assert.equal(await t.text('#status-text'), 'Error: nope');
    assert.equal(await t.page.locator('#connect-btn').isDisabled(), false);
  });

  it('comes up connected when get_state reports a live session', async () => {
    const t = await ctx.open({
      responses: {
        get_config: { value: { broker_type: 'ibkr', theme: 'metal' } },
        get_state: {
          value: {
            connected: true,
            account: 'A1',
            state: appState({
              current_account: ACCOUNTS[0],
              accounts: ACCOUNTS,
              metrics: { equity: 5 },
              positions: [{ symbol: 'XYZ', quantity: 3 }],
              prices: { XYZ: { symbol: 'XYZ', bid: 9, ask: 9.5, last: 9.2 } },
            }),
          },
        },
      },
    });
    assert.equal(await t.page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'metal');
    assert.equal(await t.text('#status-text'), 'IBKR');
    assert.equal(await t.text('#connect-btn'), 'Disconnect');
    assert.equal(await t.visible('#order-bar'), true);
    assert.equal(await t.text('#m-equity'), '5.00');
    assert.equal(await t.text('#account-desc'), 'DX-1 \u00b7 Paper \u00b7 EQUITY/OPTION \u00b7 USD');
    // Prices and cached positions are live at once: Close sells at the ask less 0.05,
    // for the account the state is on.
    await t.click('#positions-body button');
    assert.deepEqual((await t.calls('close_symbol_position'))[0].args, { symbol: 'XYZ', fraction: 1, price: 9.45, account: 'A1' });
  });

  it('writes start-up failures to the console only', async () => {
    const t = await ctx.open({
      responses: {
        get_hotkeys: { error: 'h' },
        get_config: { error: 'c' },
        get_state: { error: 's' },
      },
    });
    assert.deepEqual(t.takeConsoleErrors(), ['Failed to load hotkeys: h', 'Failed to load theme: c', 'init failed: s']);
    assert.equal(await t.text('#status-text'), 'Disconnected');
  });
});

describe('state rendering', () => {
  it('renders metrics, positions and account description', async () => {
    const t = ctx.t;
    await t.connected(
      appState({
        current_account: ACCOUNTS[0],
        accounts: ACCOUNTS,
        metrics: { equity: 1234.5, stockBuyingPower: 4000, openPl: -12.345, dayClosedPl: null, initialMargin: null },
        positions: [
          { symbol: 'LONG', quantity: 10, cost: 100, costBasis: 10.123 },
          { symbol: 'SHORT', quantity: -5, cost: null, costBasis: 20 },
          { symbol: 'FLAT', quantity: 0, cost: 0, costBasis: 0 },
          { positionKey: { positionCode: 'PC-7' }, quantity: 1 },
          { symbol: null, quantity: 2 },
        ],
      }),
    );
    assert.equal(await t.text('#m-equity'), '1234.50');
    assert.equal(await t.text('#m-bp'), '4000.00');
    assert.equal(await t.text('#m-openpl'), '-12.35');
    assert.deepEqual(await t.classes('#m-openpl'), ['metric-value', 'negative']);
    assert.equal(await t.text('#m-dayrpl'), '0.00', 'missing day P&L reads as 0');
    assert.deepEqual(await t.classes('#m-dayrpl'), ['metric-value', 'positive']);
    assert.equal(await t.text('#m-margin'), '--');

    assert.equal(await t.text('#pos-count'), '5');
    assert.equal(await t.visible('#positions-empty'), false);
    assert.deepEqual(await t.rows('#positions-body'), [
      ['LONG', '10.0', '10.00', '--', '--', '100.00', '10.12', 'No stop', 'Close'],
      ['SHORT', '-5.0', '--', '--', '--', '--', '20.00', 'No stop', 'Close'],
      ['FLAT', '0.0', '--', '--', '--', '0.00', '0.00', '', ''],
      ['PC-7', '1.0', '--', '--', '--', '--', '--', 'No stop', 'Close'],
      ['?', '2.0', '--', '--', '--', '--', '--', 'No stop', 'Close'],
    ]);
    const qtyClasses = await t.page.locator('#positions-body tr td:nth-child(2)').evaluateAll((c) => c.map((n) => n.className));
    assert.deepEqual(qtyClasses, ['num positive', 'num negative', 'num positive', 'num positive', 'num positive']);
    assert.equal(await t.text('#account-desc'), 'DX-1 \u00b7 Paper \u00b7 EQUITY/OPTION \u00b7 USD');

    // An update without metrics blanks every metric but still fills positions.
    await t.emit('state-update', { state: appState({ positions: [{ symbol: 'ONLY', quantity: 1 }] }) });
    for (const id of ['#m-equity', '#m-bp', '#m-openpl', '#m-dayrpl', '#m-margin']) assert.equal(await t.text(id), '--');
    assert.deepEqual(await t.rows('#positions-body'), [['ONLY', '1.0', '--', '--', '--', '--', '--', 'No stop', 'Close']]);
    assert.equal(await t.text('#account-desc'), 'DX-1 \u00b7 Paper \u00b7 EQUITY/OPTION \u00b7 USD', 'kept without a current account');
  });

  it('closes a position at the quote with a 0.05 offset on the closing side', async () => {
    const t = ctx.t;
    await t.connected(
      appState({
        positions: [
          { symbol: 'LONG', quantity: 10 },
          { symbol: 'SHORT', quantity: -5 },
          { symbol: 'NOQ', quantity: 3 },
        ],
        prices: {
          LONG: { symbol: 'LONG', bid: 9.9, ask: 10.1, last: 10 },
          SHORT: { symbol: 'SHORT', bid: 20.004, ask: 20.2, last: 20.1 },
        },
      }),
    );
    const buttons = t.page.locator('#positions-body button');
    await buttons.nth(0).click();
    await t.settle();
    assert.equal(await t.text('#ob-status'), 'Closed LONG');
    await t.respond('close_symbol_position', { error: 'Position for SHORT has zero quantity' });
    await buttons.nth(1).click();
    await t.settle();
    assert.equal(await t.text('#ob-status'), 'Close error: Position for SHORT has zero quantity');
    await buttons.nth(2).click();
    await t.settle();
    assert.deepEqual(
      (await t.calls('close_symbol_position')).map((c) => c.args),
      [
        { symbol: 'LONG', fraction: 1, price: 10.05 },
        { symbol: 'SHORT', fraction: 1, price: 20.05 },
        { symbol: 'NOQ', fraction: 1, price: null },
      ],
    );
  });

  it('shows markup from the broker as text', async () => {
    const t = ctx.t;
    const evil = '<img src=x id=evil>';
    await t.connected(
      appState({
        current_account: { id: evil, accountCode: '<b>code</b>', paperMoney: true, currency: '<i>USD</i>' },
        accounts: [{ id: evil, accountCode: '<b>code</b>', paperMoney: true }],
        positions: [{ symbol: evil, quantity: 1 }],
        orders: [order({ orderChainId: 'c1', instrument: evil, status: 'REJECTED', rejectReason: '<script>x</script>' })],
      }),
    );
    assert.equal(await t.page.locator('#evil, b, i, tbody script').count(), 0);
    assert.equal((await t.rows('#positions-body'))[0][0], evil);
    assert.equal((await t.rows('#orders-body'))[0][0], evil);
    assert.equal(await t.page.locator('#orders-body td.status').getAttribute('title'), '<script>x</script>');
    assert.equal(await t.text('#account-desc'), '<b>code</b> \u00b7 Paper \u00b7 <i>USD</i>');
    assert.equal(await t.textContent('#account-select option'), evil + ' \u00b7 <b>code</b> \u00b7 Paper');
  });
});

describe('orders and session history', () => {
  it('lists orders newest first, dims final ones and offers Cancel only while working', async () => {
    const t = ctx.t;
    await t.connected(
      appState({
        orders: [
          order({ orderChainId: 'w1', transactionTime: '2024-03-04T14:00:00Z', side: 'SELL', quantity: -50, limitPrice: 12.5 }),
          order({ orderChainId: 'f1', status: 'FILLED', transactionTime: '2024-03-04T14:30:00Z', filledQuantity: 100, averagePrice: 10.01 }),
          order({ orderChainId: 'x1', status: 'CANCELLED', issueTime: '2024-03-04T14:45:00Z' }),
          order({ orderId: 'only-id', transactionTime: '2024-03-04T14:50:00Z', type: 'MARKET', limitPrice: null }),
          order({ transactionTime: '2024-03-04T14:55:00Z', instrument: 'NOID' }),
          order({ orderChainId: 'bad-time', transactionTime: 'yesterday-ish', instrument: null }),
        ],
      }),
    );
    assert.equal(await t.text('#ord-count'), '5');
    assert.deepEqual(await t.rows('#orders-body'), [
      ['?', 'BUY', 'LIMIT', '100.0', '10.00', '--', '--', '--', 'WORKING', '--', 'Cancel'],
      ['XYZ', 'BUY', 'MARKET', '100.0', '--', '--', '--', '--', 'WORKING', '14:50:00', ''],
      ['XYZ', 'BUY', 'LIMIT', '100.0', '10.00', '--', '--', '--', 'CANCELLED', '14:45:00', ''],
      ['XYZ', 'BUY', 'LIMIT', '100.0', '10.00', '--', '10.01', '--', 'FILLED', '14:30:00', ''],
      ['XYZ', 'SELL', 'LIMIT', '50.0', '12.50', '--', '--', '--', 'WORKING', '14:00:00', 'Cancel'],
    ]);
    const rowClasses = await t.page.locator('#orders-body tr').evaluateAll((r) => r.map((n) => n.className));
    assert.deepEqual(rowClasses, ['', '', 'final', 'final', '']);
    const sideClasses = await t.page.locator('#orders-body td:nth-child(2)').evaluateAll((c) => c.map((n) => n.className));
    assert.deepEqual(sideClasses, ['buy', 'buy', 'buy', 'buy', 'sell']);

    await t.page.locator('#orders-body button').nth(1).click();
    await t.settle();
    assert.deepEqual((await t.calls('cancel_order')).map((c) => c.args), [{ orderChainId: 'w1' }]);
    await t.respond('cancel_order', { error: 'HTTP error: 409' });
    await t.page.locator('#orders-body button').nth(0).click();
    await t.settle();
    assert.equal(await t.text('#ob-status'), 'Cancel error: HTTP error: 409');
  });

  it('computes realised P&L first in, first out across the session', async () => {
    const t = ctx.t;
    const fill = (id, time, side, effect, qty, price, over = {}) =>
      order(
        Object.assign(
          {
            orderChainId: id,
            side,
            status: 'FILLED',
            quantity: qty,
            filledQuantity: qty,
            averagePrice: price,
            transactionTime: time,
            legs: [{ positionEffect: effect }],
          },
          over,
        ),
      );
    await t.connected(
      appState({
        orders: [
          fill('o1', '2024-03-04T14:00:00Z', 'BUY', 'OPENING', 100, 10),
          fill('o2', '2024-03-04T14:01:00Z', 'BUY', 'OPENING', 100, 11),
          fill('c1', '2024-03-04T14:02:00Z', 'SELL', 'CLOSING', -150, 12),
        ],
      }),
    );
    const pnlColumn = async () => (await t.rows('#orders-body')).map((r) => r[7]);
    // 100 × (12 − 10) + 50 × (12 − 11); the second lot keeps 50.
    assert.equal((await t.rows('#orders-body'))[0][7], '+250.00');
    assert.deepEqual(await t.page.locator('#orders-body tr:first-child td:nth-child(8)').evaluate((n) => n.className), 'num pnl positive');

    // A later update brings the next closing fill; the history keeps the earlier orders.
    await t.emit('state-update', {
      state: appState({
        orders: [
          fill('c2', '2024-03-04T14:03:00Z', 'SELL', 'CLOSING', 80, 9),
          // short round trip in another symbol: sell to open, buy to cover
          fill('s1', '2024-03-04T14:04:00Z', 'SELL', 'OPENING', -10, 50, { instrument: 'ABC' }),
          fill('s2', '2024-03-04T14:05:00Z', 'BUY', 'CLOSING', 10, 48, { instrument: 'ABC' }),
          // closing without lots, without a fill, not final, and without chain id
          fill('n1', '2024-03-04T14:06:00Z', 'SELL', 'CLOSING', 5, 7, { instrument: 'NOLOTS' }),
          fill('n2', '2024-03-04T14:07:00Z', 'SELL', 'CLOSING', 5, 7, { filledQuantity: 0 }),
          fill('n3', '2024-03-04T14:08:00Z', 'SELL', 'CLOSING', 5, 7, { status: 'WORKING' }),
          // matched, but only an order with a chain id shows its P&L
          fill('p1', '2024-03-04T14:08:30Z', 'BUY', 'OPENING', 5, 6, { instrument: 'ABC2' }),
          fill(null, '2024-03-04T14:09:00Z', 'SELL', 'CLOSING', 5, 7, { orderId: 'no-chain', instrument: 'ABC2' }),
        ],
      }),
    });
    // newest first: no-chain, p1, n3, n2, n1, s2, s1, c2, c1, o2, o1
    assert.deepEqual(await pnlColumn(), ['--', '--', '--', '--', '--', '+20.00', '--', '-100.00', '+250.00', '--', '--']);
    const cls = await t.page.locator('#orders-body tr:nth-child(8) td:nth-child(8)').evaluate((n) => n.className);
    assert.equal(cls, 'num pnl negative');
  });

  it('merges across updates, survives a lost connection and clears on user disconnect or switch', async () => {
    const t = ctx.t;
    const o = (id, minute, status = 'WORKING') =>
      order({ orderChainId: id, status, transactionTime: `2024-03-04T14:0${minute}:00Z` });
    const ids = async () => (await t.rows('#orders-body')).map((r) => r[8] + ':' + r[9]);
    await t.connected(appState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0], orders: [o('a', 1), o('b', 2)] }));
    await t.emit('state-update', { state: appState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0], orders: [o('b', 2, 'FILLED'), o('c', 3)] }) });
    assert.deepEqual(await ids(), ['WORKING:14:03:00', 'FILLED:14:02:00', 'WORKING:14:01:00']);

    // The connection drops (not from the page): tables empty, history kept.
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.deepEqual(await ids(), []);
    await t.connected(appState({ orders: [o('d', 4)] }));
    assert.equal(await t.text('#ord-count'), '4');

    // A user disconnect forgets the history.
    await t.press('d');
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    await t.connected(appState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0], orders: [o('e', 5)] }));
    assert.deepEqual(await ids(), ['WORKING:14:05:00']);

    // So does an account switch.
    await t.page.locator('#account-select').selectOption('A2');
    await t.settle();
    assert.deepEqual((await t.calls('switch_account')).map((c) => c.args), [{ accountId: 'A2' }]);
    assert.equal(await t.text('#status-text'), 'Switching\u2026');
    await t.emit('state-update', { state: appState({ accounts: ACCOUNTS, current_account: ACCOUNTS[1], orders: [o('f', 6)] }) });
    assert.deepEqual(await ids(), ['WORKING:14:06:00']);
  });

  it('draws a long history as the rows in sight, and scrolls through all of it', async () => {
    const t = ctx.t;
    const N = 400;
    const time = (i) => new Date(Date.UTC(2024, 2, 4, 14, 0, 0) + i * 1000).toISOString();
    const orders = Array.from({ length: N }, (_, i) => order({ orderChainId: 'c' + i, quantity: i + 1, transactionTime: time(i) }));
    await t.connected(appState({ orders }));
    // Measured once drawn whole, then only what is in sight.
    const view = () => t.page.evaluate(() => {
      const body = document.getElementById('orders-body');
      const wrap = body.closest('.table-wrap');
      return {
        qty: Array.from(body.rows).map((r) => Number(r.cells[3].textContent)),
        rowPx: body.getBoundingClientRect().height / body.rows.length,
        scrollHeight: wrap.scrollHeight,
        clientHeight: wrap.clientHeight,
        rowClass: Array.from(body.rows).map((r) => r.className),
      };
    });
    await t.settle();
    let v = await view();
    assert.equal(await t.text('#ord-count'), String(N));
    assert.ok(v.qty.length < N / 2, `${v.qty.length} rows drawn`);
    assert.ok(v.qty.length * v.rowPx >= v.clientHeight, 'the rows fill the view');
    assert.equal(v.qty[0], N); // newest first
    // The scroll height stands for every row.
    assert.ok(Math.abs(v.scrollHeight - N * v.rowPx) < 3 * v.rowPx, `${v.scrollHeight} for ${N} rows of ${v.rowPx} px`);

    // Scrolled to the middle and to the end: the rows there are drawn, in order.
    for (const at of [0.5, 1]) {
      await t.page.evaluate((f) => new Promise((scrolled) => {
        const wrap = document.getElementById('orders-body').closest('.table-wrap');
        wrap.addEventListener('scroll', () => scrolled(), { once: true });
        wrap.scrollTop = f * (wrap.scrollHeight - wrap.clientHeight);
      }), at);
      await t.settle();
      v = await view();
      assert.ok(v.qty.length < N / 2);
      for (let i = 1; i < v.qty.length; i++) assert.equal(v.qty[i], v.qty[i - 1] - 1);
      if (at === 1) assert.equal(v.qty[v.qty.length - 1], 1);
      else assert.ok(v.qty.includes(N / 2), v.qty.join());
    }
    // A new order on top changes nothing in sight at the end but the count.
    await t.emit('state-update', { state: appState({ orders: [order({ orderChainId: 'new', quantity: 999, transactionTime: time(N) })] }) });
    assert.equal(await t.text('#ord-count'), String(N + 1));
    assert.equal((await view()).qty.at(-1), 1);
  });
});

describe('account chooser and footer', () => {
  it('builds options once per id list, follows the current account and reports switch failures', async () => {
    const t = ctx.t;
    await t.connected(appState({ accounts: ACCOUNTS, current_account: ACCOUNTS[1] }));
    const label = await t.text('#status-text');
    const options = t.page.locator('#account-select option');
    assert.deepEqual(await options.allTextContents(), ['A1 \u00b7 DX-1 \u00b7 Paper', 'A2 \u00b7 Live']);
    assert.equal(await t.page.locator('#account-select').inputValue(), 'A2');
    assert.equal(await t.text('#account-desc'), 'Live');

    await t.page.locator('#account-select option').first().evaluate((n) => {
      n.dataset.mark = 'kept';
    });
    await t.emit('state-update', { state: appState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0] }) });
    assert.equal(await t.page.locator('#account-select').inputValue(), 'A1');
    assert.equal(await t.page.locator('option[data-mark=kept]').count(), 1, 'same ids: options not rebuilt');
    await t.emit('state-update', { state: appState({ accounts: [ACCOUNTS[0]], current_account: ACCOUNTS[0] }) });
    assert.equal(await t.page.locator('option[data-mark=kept]').count(), 0);
    assert.equal(await options.count(), 1);
    await t.emit('state-update', { state: appState({ accounts: [], current_account: null }) });
    assert.equal(await options.count(), 1, 'no accounts: chooser left alone');

    await t.emit('state-update', { state: appState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0] }) });
    await t.respond('switch_account', { error: 'Blocked: A2 is a live account (enable Allow Live Accounts in config)' });
    await t.page.locator('#account-select').selectOption('A2');
    await t.settle();
    assert.equal(
      await t.text('#status-text'),
      'Switch failed: Blocked: A2 is a live account (enable Allow Live Accounts in config)',
    );

    // A switch answered before the page drew its "Switching…" still ends with the broker's label.
    await t.respond('switch_account', { value: null });
    await t.page.locator('#account-select').selectOption('A2');
    await t.emit('connection-status', { connected: true, account: 'A2', status: 'Connected' });
    await t.emit('state-update', { state: appState({ accounts: ACCOUNTS, current_account: ACCOUNTS[1] }) });
    assert.equal(await t.text('#status-text'), label);
  });

  it('updates the footer time at most once a second', async () => {
    const t = ctx.t;
    await t.connected();
    for (let i = 0; i < 5; i++) {
      await t.emit('state-update', { state: appState() });
      await t.advance(100);
    }
    assert.equal(await t.text('#last-update'), '--');
    await t.advance(500);
    assert.equal(await t.text('#last-update'), 'Updated: 15:00:05');
    await t.emit('state-update', { state: appState() });
    await t.advance(999);
    assert.equal(await t.text('#last-update'), 'Updated: 15:00:05');
    await t.advance(1);
    assert.equal(await t.text('#last-update'), 'Updated: 15:00:06');
    // ignored without a state
    await t.emit('state-update', {});
    await t.advance(1000);
    assert.equal(await t.text('#last-update'), 'Updated: 15:00:06');
  });

  it('keeps each section at 15 % or more while the divider is dragged', async () => {
    const t = ctx.t;
    const box = await t.page.locator('#resize-handle').boundingBox();
    const main = await t.page.locator('#main-area').boundingBox();
    await t.page.mouse.move(box.x + 50, box.y + 2);
    await t.page.mouse.down();
    assert.deepEqual(await t.classes('#resize-handle'), ['dragging']);
    await t.page.mouse.move(box.x + 50, 1);
    const share = async () => {
      const [pos, ord] = await Promise.all([
        t.page.locator('#positions-section').boundingBox(),
        t.page.locator('#orders-section').boundingBox(),
      ]);
      return pos.height / (pos.height + ord.height);
    };
    assert.ok(Math.abs((await share()) - 0.15) < 0.01, 'top: ' + (await share()));
    await t.page.mouse.move(box.x + 50, 799);
    assert.ok(Math.abs((await share()) - 0.85) < 0.01, 'bottom: ' + (await share()));
    await t.page.mouse.up();
    assert.deepEqual(await t.classes('#resize-handle'), []);
    await t.page.mouse.move(box.x + 50, main.y + 10);
    assert.ok(Math.abs((await share()) - 0.85) < 0.01, 'drag ended');
  });
});
