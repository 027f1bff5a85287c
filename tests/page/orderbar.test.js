'use strict';

// Order bar, limit-price and buying-power rules, keyboard dispatch, hotkey overlay.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState } = require('./harness');

const { describe } = test;

const BINDINGS = [
  { key: 'Alt+1', action: 'limit_buy', quantity: 2, price_offset: 0.05 },
  { key: 'Alt+2', action: 'limit_sell', quantity: 2, price_offset: 0.05 },
  { key: 'Alt+3', action: 'market_buy', quantity: null, price_offset: null },
  { key: 'Alt+4', action: 'market_sell', quantity: 10.5, price_offset: null },
  { key: 'Alt+5', action: 'close_position', quantity: null, price_offset: 0.02 },
  { key: 'Alt+6', action: 'close_half', quantity: null, price_offset: null },
  { key: 'Alt+7', action: 'fill_half_bp', quantity: null, price_offset: null },
  { key: 'Alt+8', action: 'fill_full_bp', quantity: null, price_offset: null },
  { key: 'Alt+9', action: 'foo', quantity: null, price_offset: null },
  { key: 'Alt+0', action: 'limit_buy', quantity: null, price_offset: null },
  { key: 'Ctrl+Alt+Shift+K', action: 'foo_ctrl', quantity: null, price_offset: null },
  { key: 'F5', action: 'foo_f5', quantity: null, price_offset: null },
  { key: 'Shift+ArrowUp', action: 'foo_up', quantity: null, price_offset: null },
  { key: 'T', action: 'foo_t', quantity: null, price_offset: null },
];

const ctx = usePage(test, { page: { responses: { get_hotkeys: { value: BINDINGS } } } });
const it = ctx.it;

function prices(map) {
  const out = {};
  for (const [symbol, q] of Object.entries(map)) out[symbol] = Object.assign({ symbol, bid: null, ask: null, last: null }, q);
  return out;
}

async function withSymbol(t, symbol, state) {
  await t.connected(state || appState());
  await t.fill('#ob-symbol', symbol);
  await t.blur();
}

describe('hotkey orders', () => {
  it('prices limit orders from the quote and reports them', async () => {
    const t = ctx.t;
    await withSymbol(
      t,
      'XYZ',
      appState({
        prices: prices({
          XYZ: { bid: 10, ask: 10.02, last: 10.01 },
          SELLME: { bid: 19.9, ask: 20, last: 19.95 },
          ZB: { bid: 0, ask: 5, last: 9.99 },
          NOQ: {},
        }),
      }),
    );
    await t.respond('place_order', { hold: true });
    await t.press('Alt+1');
    assert.equal(await t.text('#ob-status'), 'Buying 2 XYZ @ 10.05...');
    await t.release('place_order', { value: 'ok' });
    assert.equal(await t.text('#ob-status'), 'Bought 2 XYZ @ 10.05');
    await t.respond('place_order', { value: 'ok' });

    await t.fill('#ob-symbol', 'sellme');
    await t.blur();
    await t.press('Alt+2');
    assert.equal(await t.text('#ob-status'), 'Sold 2 SELLME @ 19.95');

    // bid 0: the buy base falls back to the last price; no offset, quantity from the bar
    await t.fill('#ob-symbol', 'ZB');
    await t.fill('#ob-qty', '3');
    await t.blur();
    await t.press('Alt+0');
    assert.equal(await t.text('#ob-status'), 'Bought 3 ZB @ 9.99');

    await t.fill('#ob-symbol', 'NOQ');
    await t.blur();
    await t.press('Alt+0');
    assert.equal(await t.text('#ob-status'), 'No price data');
    await t.fill('#ob-qty', '0');
    await t.blur();
    await t.press('Alt+0');
    assert.equal(await t.text('#ob-status'), 'No quantity');

    assert.deepEqual(
      (await t.calls('place_order')).map((c) => c.args),
      [
        { symbol: 'XYZ', side: 'BUY', orderType: 'LIMIT', quantity: 2, price: 10.05, tif: 'DAY' },
        { symbol: 'SELLME', side: 'SELL', orderType: 'LIMIT', quantity: 2, price: 19.95, tif: 'DAY' },
        { symbol: 'ZB', side: 'BUY', orderType: 'LIMIT', quantity: 3, price: 9.99, tif: 'DAY' },
      ],
    );
  });

  it('marks delayed and stale quotes and takes no limit price from a delayed one unless allowed', async () => {
    const t = ctx.t;
    const quotes = appState({
      prices: prices({ XYZ: { bid: 10, ask: 10.02, last: 10.01, delayed: true }, OLD: { bid: 5, ask: 5.02, stale: true } }),
    });
    await withSymbol(t, 'XYZ');
    await t.emit('state-update', { state: quotes });
    assert.equal(await t.textContent('#ob-quote .quote-delayed'), 'delayed');
    const refusal = 'XYZ quote is delayed 15 min; limit price not set from it';
    for (const key of ['Alt+1', 'Alt+2', 'Alt+5']) {
      await t.press(key);
      assert.equal(await t.text('#ob-status'), refusal, key);
    }
    // A market order needs no price: it still goes.
    await t.press('Alt+3');
    assert.equal(await t.text('#ob-status'), 'Bought 1 XYZ');
    assert.equal((await t.calls('close_symbol_position')).length, 0);

    await t.fill('#ob-symbol', 'OLD');
    await t.blur();
    await t.emit('state-update', { state: quotes });
    assert.equal(await t.textContent('#ob-quote .quote-stale'), 'stale');
    assert.doesNotMatch(await t.textContent('#ob-quote'), /delayed/);

    // Allowed by the configuration: the delayed price is used.
    await t.respond('get_trading_options', { value: { allow_delayed_quotes: true } });
    await t.emit('hotkeys-updated', null);
    await t.fill('#ob-symbol', 'XYZ');
    await t.blur();
    await t.press('Alt+1');
    assert.equal(await t.text('#ob-status'), 'Bought 2 XYZ @ 10.05');
    assert.deepEqual(
      (await t.calls('place_order')).map((c) => [c.args.orderType, c.args.price]),
      [
        ['MARKET', null],
        ['LIMIT', 10.05],
      ],
    );
  });

  it('sends market orders and reports failures', async () => {
    const t = ctx.t;
    await withSymbol(t, 'XYZ');
    await t.press('Alt+3');
    assert.equal(await t.text('#ob-status'), 'Bought 1 XYZ');
    await t.respond('place_order', { error: 'order rejected: <b>no</b>' });
    await t.press('Alt+4');
    assert.equal(await t.text('#ob-status'), 'Error: order rejected: <b>no</b>');
    assert.deepEqual(
      (await t.calls('place_order')).map((c) => c.args),
      [
        { symbol: 'XYZ', side: 'BUY', orderType: 'MARKET', quantity: 1, price: null, tif: 'DAY' },
        { symbol: 'XYZ', side: 'SELL', orderType: 'MARKET', quantity: 10.5, price: null, tif: 'DAY' },
      ],
    );
  });

  it('closes positions on the side opposite the cached quantity', async () => {
    const t = ctx.t;
    await withSymbol(
      t,
      'LONG',
      appState({
        positions: [
          { symbol: 'LONG', quantity: 100 },
          { symbol: 'SHORT', quantity: -40 },
        ],
        prices: prices({ LONG: { bid: 50, ask: 50.1 }, SHORT: { bid: 7.5, ask: 7.6 } }),
      }),
    );
    await t.respond('close_symbol_position', { hold: true });
    await t.press('Alt+5');
    assert.equal(await t.text('#ob-status'), 'Closing LONG @ 50.08...');
    await t.release('close_symbol_position', { value: 'ok' });
    assert.equal(await t.text('#ob-status'), 'Closed LONG');
    await t.respond('close_symbol_position', { value: 'ok' });

    await t.fill('#ob-symbol', 'SHORT');
    await t.blur();
    await t.press('Alt+5');
    assert.equal(await t.text('#ob-status'), 'Closed SHORT');

    await t.fill('#ob-symbol', 'XYZ');
    await t.blur();
    await t.respond('close_symbol_position', { hold: true });
    await t.press('Alt+6');
    assert.equal(await t.text('#ob-status'), 'Closing half XYZ...');
    await t.release('close_symbol_position', { value: 'ok' });
    assert.equal(await t.text('#ob-status'), 'Closed half XYZ');

    assert.deepEqual(
      (await t.calls('close_symbol_position')).map((c) => c.args),
      [
        { symbol: 'LONG', fraction: 1, price: 50.08 },
        { symbol: 'SHORT', fraction: 1, price: 7.52 },
        { symbol: 'XYZ', fraction: 0.5, price: null },
      ],
    );
  });

  it('sizes the quantity from buying power', async () => {
    const t = ctx.t;
    const cases = [
      // [metrics, quote, key, expected status, expected qty field]
      [{ stockBuyingPower: 5000 }, { ask: 41.25, last: 40 }, 'Alt+7', '50% BP = 60 shares @ $41.25', '60'],
      [{ stockBuyingPower: 5000 }, { ask: 0, last: 50 }, 'Alt+8', '100% BP = 100 shares @ $50.00', '100'],
      [{ stockBuyingPower: 10 }, { ask: 41.25 }, 'Alt+7', 'Qty too small', '1'],
      [{ stockBuyingPower: 5000 }, { bid: 41 }, 'Alt+7', 'No price data', '1'],
      [{ stockBuyingPower: 0 }, { ask: 41.25 }, 'Alt+7', 'No buying power data', '1'],
    ];
    await t.connected();
    await t.fill('#ob-symbol', 'XYZ');
    await t.blur();
    for (const [metrics, quote, key, status, qty] of cases) {
      await t.fill('#ob-qty', '1');
      await t.blur();
      await t.emit('state-update', { state: appState({ metrics, prices: prices({ XYZ: quote }) }) });
      await t.press(key);
      assert.equal(await t.text('#ob-status'), status, JSON.stringify({ metrics, quote }));
      assert.equal(await t.page.locator('#ob-qty').inputValue(), qty);
    }
    // Buying power from an earlier update stays known when an update has no metrics.
    await t.emit('state-update', { state: appState({ metrics: { stockBuyingPower: 1000 } }) });
    await t.emit('state-update', { state: appState({ metrics: null, prices: prices({ XYZ: { ask: 10 } }) }) });
    await t.press('Alt+8');
    assert.equal(await t.text('#ob-status'), '100% BP = 100 shares @ $10.00');
  });

  it('needs a symbol and a connection, and names unknown actions', async () => {
    const t = ctx.t;
    await t.connected();
    await t.press('Alt+1');
    assert.equal(await t.text('#ob-status'), 'Enter symbol first');
    await t.fill('#ob-symbol', 'XYZ');
    await t.blur();
    await t.press('Alt+9');
    assert.equal(await t.text('#ob-status'), 'Unknown action: foo');
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    // the bar is hidden while disconnected but keeps its symbol
    await t.press('Alt+1');
    assert.equal(await t.textContent('#ob-status'), 'Not connected');
    assert.equal((await t.calls('place_order')).length, 0);
  });
});

describe('keyboard dispatch', () => {
  it('normalises modifiers and key names before looking up bindings', async () => {
    const t = ctx.t;
    await withSymbol(t, 'XYZ');
    const cases = [
      ['Control+Alt+Shift+KeyK', 'Unknown action: foo_ctrl'],
      ['F5', 'Unknown action: foo_f5'],
      ['Shift+ArrowUp', 'Unknown action: foo_up'],
      ['KeyT', 'Unknown action: foo_t'],
    ];
    for (const [key, status] of cases) {
      await t.page.locator('#ob-status').evaluate((n) => {
        n.textContent = '';
      });
      await t.press(key);
      assert.equal(await t.text('#ob-status'), status, key);
    }
    // Meta is not part of the combination; a lone modifier is no combination.
    await t.page.evaluate(() => {
      for (const init of [{ key: 'F5', metaKey: true }, { key: 'Alt', altKey: true }, { key: 'Shift', shiftKey: true }]) {
        document.getElementById('ob-status').textContent = '';
        document.dispatchEvent(new KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, init)));
        window.__seen = (window.__seen || []).concat(document.getElementById('ob-status').textContent);
      }
    });
    await t.settle();
    assert.deepEqual(await t.page.evaluate(() => window.__seen), ['Unknown action: foo_f5', '', '']);
  });

  it('lets a binding hide the application key of the same name', async () => {
    const t = ctx.t;
    await withSymbol(t, 'XYZ');
    // "T" is bound, so plain "t" runs the binding instead of cycling the theme.
    await t.press('t');
    assert.equal(await t.text('#ob-status'), 'Unknown action: foo_t');
    assert.equal(await t.page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
    assert.equal((await t.calls('save_theme')).length, 0);
  });

  it('ignores hotkeys while typing or with the dialog open, except Escape and Ctrl+W', async () => {
    const t = ctx.t;
    await withSymbol(t, 'XYZ');
    await t.page.locator('#ob-symbol').focus();
    await t.press('Alt+3');
    await t.press('r');
    assert.equal((await t.calls('place_order')).length, 0);
    assert.equal((await t.calls('refresh')).length, 0);
    await t.press('Control+w');
    assert.equal((await t.calls('close_window')).length, 1);

    await t.press('Escape');
    assert.equal(await t.visible('#config-modal'), true);
    await t.blur();
    await t.press('Alt+3');
    await t.press('t');
    assert.equal((await t.calls('place_order')).length, 0);
    assert.equal((await t.calls('save_theme')).length, 0);
    await t.press('Control+w');
    assert.equal((await t.calls('close_window')).length, 2);
    await t.press('Escape');
    assert.equal(await t.visible('#config-modal'), false);
    await t.press('Alt+3');
    assert.equal((await t.calls('place_order')).length, 1);
  });

  it('runs application keys only when they apply', async () => {
    const t = ctx.t;
    // disconnected: b, s, l, r and d do nothing; c connects
    for (const key of ['b', 's', 'l', 'r', 'd']) await t.press(key);
    assert.equal((await t.calls('refresh')).length + (await t.calls('disconnect')).length, 0);
    assert.equal(await t.visible('#locate-pane'), false);
    await t.press('c');
    assert.equal((await t.calls('connect')).length, 1);
    await t.connected(appState({ prices: prices({ XYZ: { bid: 9.5, ask: 10.25, last: 10 } }) }));
    await t.press('c');
    assert.equal((await t.calls('connect')).length, 1, 'c only when disconnected');

    // b / s: side, price from the other side of the quote, focus to the symbol
    await t.fill('#ob-symbol', 'xyz');
    await t.blur();
    await t.press('s');
    assert.deepEqual(await t.classes('#ob-sell'), ['active']);
    assert.deepEqual(await t.classes('#ob-buy'), []);
    assert.equal(await t.page.locator('#ob-price').inputValue(), '9.50');
    assert.equal(await t.page.evaluate(() => document.activeElement.id), 'ob-symbol');
    await t.blur();
    await t.press('b');
    assert.deepEqual(await t.classes('#ob-buy'), ['active']);
    assert.equal(await t.page.locator('#ob-price').inputValue(), '10.25');

    await t.blur();
    await t.press('l');
    assert.equal(await t.visible('#locate-pane'), true);
    await t.blur();
    await t.press('l');
    assert.equal(await t.visible('#locate-pane'), false);
    await t.press('?');
    assert.equal(await t.visible('#hotkey-splash'), true);
  });
});

describe('order bar', () => {
  it('validates and sends orders from the bar', async () => {
    const t = ctx.t;
    await t.connected();
    const cases = [
      // [symbol, qty, type, price, expected status]
      ['', '1', 'LIMIT', '10', 'Enter symbol'],
      ['XYZ', '', 'LIMIT', '10', 'Enter quantity'],
      ['XYZ', '0', 'LIMIT', '10', 'Enter quantity'],
      ['XYZ', '-1', 'LIMIT', '10', 'Enter quantity'],
      ['XYZ', '5', 'LIMIT', '', 'Enter price'],
      ['XYZ', '5', 'LIMIT', '0', 'Enter price'],
    ];
    for (const [symbol, qty, type, price, status] of cases) {
      await t.fill('#ob-symbol', symbol);
      await t.fill('#ob-qty', qty);
      await t.page.locator('#ob-type').selectOption(type);
      await t.fill('#ob-price', price);
      await t.click('#ob-send');
      assert.equal(await t.text('#ob-status'), status, JSON.stringify([symbol, qty, price]));
    }
    assert.equal((await t.calls('place_order')).length, 0);

    await t.fill('#ob-symbol', '  abc ');
    await t.fill('#ob-qty', '2.5');
    await t.fill('#ob-price', '12.34');
    await t.click('#ob-sell');
    await t.page.locator('#ob-tif').selectOption('GTC');
    await t.respond('place_order', { hold: true });
    await t.click('#ob-send');
    assert.equal(await t.text('#ob-status'), 'Sending...');
    assert.equal(await t.page.locator('#ob-send').isDisabled(), true);
    await t.release('place_order', { value: 'Order 1 placed' });
    assert.equal(await t.text('#ob-status'), 'Order sent');
    assert.equal(await t.page.locator('#ob-send').isDisabled(), false);

    await t.page.locator('#ob-type').selectOption('MARKET');
    assert.equal(await t.page.locator('#ob-price').isDisabled(), true);
    await t.respond('place_order', { error: 'Not connected' });
    await t.click('#ob-send');
    assert.equal(await t.text('#ob-status'), 'Error: Not connected');
    assert.deepEqual(
      (await t.calls('place_order')).map((c) => c.args),
      [
        { symbol: 'ABC', side: 'SELL', orderType: 'LIMIT', quantity: 2.5, price: 12.34, tif: 'GTC' },
        { symbol: 'ABC', side: 'SELL', orderType: 'MARKET', quantity: 2.5, price: null, tif: 'GTC' },
      ],
    );
  });

  it('looks the symbol up 350 ms after the last edit and shows name, badge and quote', async () => {
    const t = ctx.t;
    await t.connected(appState({ prices: prices({ AAPL: { bid: 10, ask: 10.02, last: 10.01 } }) }));
    await t.respond('search_symbol', { value: { symbol: 'AAPL', description: 'Apple <Inc>', borrow_status: 'HTB' } });
    const input = t.page.locator('#ob-symbol');
    await input.focus();
    await t.page.keyboard.type('aap');
    await t.advance(300);
    await t.page.keyboard.type('l');
    await t.advance(349);
    assert.equal((await t.calls('search_symbol')).length, 0);
    await t.advance(1);
    assert.deepEqual((await t.calls('search_symbol')).map((c) => c.args), [{ query: 'aapl' }]);
    assert.equal(await t.text('#ob-symbol-name'), 'Apple <Inc>');
    assert.equal(await t.text('#ob-borrow'), 'HTB');
    assert.deepEqual(await t.classes('#ob-borrow'), ['htb']);
    assert.equal(await input.inputValue(), 'AAPL');
    assert.equal(await t.textContent('#ob-quote'), '10.00 / 10.02Last: 10.01');
    assert.deepEqual(
      await t.page.locator('#ob-quote span').evaluateAll((s) => s.map((n) => n.className)),
      ['bid', 'quote-sep', 'ask', 'last'],
    );
    assert.deepEqual((await t.calls('subscribe_quotes')).map((c) => c.args), [{ symbols: ['AAPL'] }]);

    // A later price for the symbol redraws the line; instrument flags set the badge.
    await t.emit('state-update', {
      state: appState({
        prices: prices({ AAPL: { bid: 11, last: 11.5 } }),
        instruments: [{ symbol: 'AAPL', additionalFields: { VISION_EASY_TO_BORROW: 'true' } }],
      }),
    });
    assert.equal(await t.textContent('#ob-quote'), '11.00Last: 11.50');
    assert.equal(await t.text('#ob-borrow'), 'ETB');
    assert.deepEqual(await t.classes('#ob-borrow'), ['etb']);
    await t.emit('state-update', {
      state: appState({ instruments: [{ symbol: 'AAPL', additionalFields: { VELOCITY_EASY_TO_BORROW: 'false' } }] }),
    });
    assert.equal(await t.text('#ob-borrow'), 'HTB');

    // Enter looks up at once and never sends; a null answer clears name and badge.
    await t.respond('search_symbol', { value: null });
    await input.fill('zzz');
    await t.press('Enter');
    assert.equal((await t.calls('search_symbol')).length, 2);
    assert.equal(await t.textContent('#ob-symbol-name'), '');
    assert.equal(await t.textContent('#ob-borrow'), '');
    assert.equal((await t.calls('place_order')).length, 0);

    // A record without symbol or description falls back to the query.
    await t.respond('search_symbol', { value: { symbol: '', description: '' } });
    await input.fill('qqq');
    await t.press('Enter');
    assert.equal(await input.inputValue(), 'QQQ');
    assert.equal(await t.text('#ob-symbol-name'), 'QQQ');
    await t.respond('search_symbol', { error: 'Not connected' });
    await input.fill('www');
    await t.press('Enter');
    assert.equal(await t.textContent('#ob-symbol-name'), '');
  });

  it('keeps typing intact when a completion arrives while the trader is still typing', async () => {
    const t = ctx.t;
    await t.connected(appState());
    await t.respond('search_symbol', { value: { symbol: 'LMNP', description: 'LMNP Corp' } });
    const input = t.page.locator('#ob-symbol');
    await input.focus();
    await t.page.keyboard.type('lm');
    await t.advance(350);
    assert.equal(await input.inputValue(), 'LMNP');
    // The completion is selected: the keys still coming replace it.
    await t.page.keyboard.type('np');
    assert.equal((await input.inputValue()).toUpperCase(), 'LMNP');
    await t.advance(350);
    assert.equal(await input.inputValue(), 'LMNP');
    assert.equal(await t.text('#ob-symbol-name'), 'LMNP Corp');
  });
});

describe('hotkey overlay', () => {
  it('lists the bindings, closes by itself after 4 s and then lets keys act', async () => {
    const t = await ctx.open({
      keepSplash: true,
      responses: {
        get_hotkeys: {
          value: [
            { key: 'Alt+1', action: 'limit_buy', quantity: 2, price_offset: 0.05 },
            { key: 'Alt+1', action: 'close_half', quantity: null, price_offset: null },
            { key: 'F2', action: '<i>custom</i>', quantity: null, price_offset: null },
          ],
        },
      },
    });
    assert.equal(await t.visible('#hotkey-splash'), true);
    assert.deepEqual(await t.rows('#splash-trading'), [
      ['Alt+1', 'Close Half'],
      ['F2', '<i>custom</i>'],
    ]);
    assert.equal(await t.visible('#splash-no-hotkeys'), false);
    await t.press('t'); // within the first 50 ms: ignored
    assert.equal(await t.visible('#hotkey-splash'), true);
    await t.advance(3999);
    assert.equal(await t.visible('#hotkey-splash'), true);
    await t.advance(1);
    await t.advance(300);
    assert.equal(await t.visible('#hotkey-splash'), false);
    await t.press('t');
    assert.deepEqual((await t.calls('save_theme')).map((c) => c.args), [{ theme: 'terminal' }]);
  });

  it('is dismissed by a key that does nothing else, and reloads bindings on hotkeys-updated', async () => {
    const t = await ctx.open({ keepSplash: true, responses: { get_hotkeys: { value: [] } } });
    assert.equal(await t.visible('#splash-no-hotkeys'), true);
    await t.advance(60);
    await t.press('t');
    assert.equal((await t.calls('save_theme')).length, 0);
    await t.advance(300);
    assert.equal(await t.visible('#hotkey-splash'), false);
    await t.advance(5000);

    await t.respond('get_hotkeys', { value: [{ key: 'F9', action: 'market_buy', quantity: 7, price_offset: null }] });
    await t.emit('hotkeys-updated', null);
    await t.press('?');
    assert.deepEqual(await t.rows('#splash-trading'), [['F9', 'Market Buy (7)']]);
    await t.advance(60);
    await t.press('x');
    await t.advance(300);
    assert.equal(await t.visible('#hotkey-splash'), false);
    await t.connected();
    await t.fill('#ob-symbol', 'XYZ');
    await t.blur();
    await t.press('F9');
    assert.equal(await t.text('#ob-status'), 'Bought 7 XYZ');

    await t.respond('get_hotkeys', { error: 'no config' });
    await t.emit('hotkeys-updated', null);
    assert.deepEqual(t.takeConsoleErrors(), ['Failed to load hotkeys: no config']);
    await t.press('F9');
    assert.equal((await t.calls('place_order')).length, 1, 'a failed load leaves no bindings');
  });
});
