'use strict';

// Level 2 pane and tape: which symbol they follow, how they draw, click to
// price, the size filter, and how much of a print burst they keep.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState, T0 } = require('./harness');

const { describe } = test;

const ctx = usePage(test);
const it = ctx.it;

// Settles the order bar on `symbol` the way the trader does: type, Enter.
async function chooseSymbol(t, symbol) {
  await t.respond('search_symbol', { value: { symbol, description: symbol + ' Corp', borrow_status: 'ETB' } });
  await t.fill('#ob-symbol', symbol.toLowerCase());
  await t.press('Enter');
  await t.blur();
}

async function subscriptions(t) {
  return (await t.calls('subscribe_market_data')).map((c) => c.args.symbol);
}

function level(price, size, makers = []) {
  return { price, size, makers: makers.map(([name, s]) => ({ name, size: s })) };
}

const BOOK = {
  symbol: 'XYZ',
  bids: [
    level(10.01, 300, [['NSDQ', 100], ['ARCA', 200]]),
    level(10.01, 100, [['<b>EDGX</b>', 100]]),
    level(10, 600),
    level(9.99, 50),
    level(9.98, 10),
    level(9.97, 10),
    level(9.965, 10),
  ],
  asks: [level(10.02, 200, [['NSDQ', 200]]), level(10.05, 150)],
};

// Rows of one ladder side: [price, size, makers, band class, size bar width],
// the width as the share of the cell the bar is drawn over.
async function ladderSide(t, side) {
  return t.page.locator('#ladder-' + side + '-body').evaluate((b) =>
    Array.from(b.rows).map((r) => {
      const barShare = (bar) => Math.round(bar.getBoundingClientRect().width / bar.parentNode.getBoundingClientRect().width * 100) + '%';
      const band = Array.from(r.classList).find((c) => c.startsWith('band-')) || '';
      return [r.cells[0].textContent, r.cells[1].textContent, r.cells[2].textContent, band, barShare(r.querySelector('.size-bar'))];
    }),
  );
}

function print(over) {
  return Object.assign({ symbol: 'XYZ', timeMs: T0, price: 10.02, size: 100, exchange: 'NSDQ', bid: 10.01, ask: 10.02 }, over);
}

describe('subscription', () => {
  it('follows the settled symbol, row choices, clearing and reconnects', async () => {
    const t = ctx.t;
    await t.connected(appState({
      positions: [{ symbol: 'POS', quantity: 5 }],
      orders: [{ orderChainId: 'c1', instrument: 'ORD', side: 'BUY', status: 'WORKING', transactionTime: '2024-03-04T14:00:00Z' }],
    }));
    assert.equal(await t.visible('#ladder-pane'), false, 'no symbol: no panes');

    await chooseSymbol(t, 'XYZ');
    await chooseSymbol(t, 'ABC');
    assert.deepEqual(await subscriptions(t), ['XYZ', 'ABC']);
    assert.equal(await t.visible('#ladder-pane'), true);
    assert.equal(await t.visible('#tape-pane'), true);
    assert.equal(await t.text('#ladder-symbol'), 'ABC');

    // Choosing a position or order row: its symbol goes through the order bar's lookup.
    await t.respond('search_symbol', { value: { symbol: 'POS' } });
    await t.click('#positions-body td.sym');
    assert.equal(await t.page.locator('#ob-symbol').inputValue(), 'POS');
    await t.respond('search_symbol', { value: { symbol: 'ORD' } });
    await t.click('#orders-body td.sym');
    // The row buttons still do their own work and choose nothing.
    await t.click('#orders-body button.btn-cancel');
    assert.deepEqual((await t.calls('cancel_order')).map((c) => c.args), [{ orderChainId: 'c1' }]);
    assert.deepEqual(await subscriptions(t), ['XYZ', 'ABC', 'POS', 'ORD']);

    // Settling on the same symbol again asks for nothing new.
    await chooseSymbol(t, 'ORD');
    assert.deepEqual(await subscriptions(t), ['XYZ', 'ABC', 'POS', 'ORD']);

    // An unknown symbol and an emptied field both leave no symbol.
    await t.respond('search_symbol', { value: null });
    await t.fill('#ob-symbol', 'nosuch');
    await t.press('Enter');
    await chooseSymbol(t, 'XYZ');
    await t.fill('#ob-symbol', '');
    assert.deepEqual(await subscriptions(t), ['XYZ', 'ABC', 'POS', 'ORD', null, 'XYZ', null]);
    assert.equal(await t.visible('#ladder-pane'), false);

    // Nothing is asked while disconnected; a new session asks again.
    await chooseSymbol(t, 'XYZ');
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.equal(await t.visible('#ladder-pane'), false);
    await t.clearCalls();
    await t.connected();
    assert.deepEqual(await subscriptions(t), ['XYZ']);
  });

  it('ignores failures and data of other symbols', async () => {
    const t = ctx.t;
    await t.respond('subscribe_market_data', { error: 'not supported' });
    await t.connected();
    await chooseSymbol(t, 'XYZ');
    assert.deepEqual(await subscriptions(t), ['XYZ']);
    await t.emit('depth-update', Object.assign({}, BOOK, { symbol: 'ABC' }));
    await t.emit('time-and-sales', { prints: [print({ symbol: 'ABC' })] });
    assert.deepEqual((await ladderSide(t, 'bids')).map((r) => r[0]).filter((p) => p !== ''), []);
    assert.deepEqual(await t.rows('#tape-body'), []);

    // A change of symbol clears what the previous one drew.
    await t.emit('depth-update', BOOK);
    await t.emit('time-and-sales', { prints: [print()] });
    assert.equal((await t.rows('#tape-body')).length, 1);
    await chooseSymbol(t, 'ABC');
    assert.deepEqual((await ladderSide(t, 'bids')).map((r) => r[0]).filter((p) => p !== ''), []);
    assert.deepEqual(await t.rows('#tape-body'), []);
  });
});

describe('refused market data', () => {
  it('says in the Level 2 pane why it is empty, until data or another symbol comes', async () => {
    const t = ctx.t;
    await t.connected();
    await chooseSymbol(t, 'XYZ');
    await t.emit('depth-update', BOOK);
    const refused = { symbol: 'XYZ', code: 354, message: 'no market data permission for XYZ (TWS 354: <b>not subscribed</b>)' };
    await t.emit('market-data-error', Object.assign({}, refused, { symbol: 'ABC' }));
    assert.equal(await t.visible('#ladder-note'), false, 'another symbol\'s refusal');
    await t.emit('market-data-error', refused);
    assert.equal(await t.visible('#ladder-note'), true);
    assert.equal(await t.textContent('#ladder-note'), refused.message);
    assert.deepEqual((await ladderSide(t, 'bids')).map((r) => r[0]).filter((p) => p !== ''), []);
    await t.emit('depth-update', BOOK);
    assert.equal(await t.visible('#ladder-note'), false);

    await t.emit('market-data-error', refused);
    await chooseSymbol(t, 'ABC');
    assert.equal(await t.visible('#ladder-note'), false);
    // Choosing the refused symbol again asks again.
    await t.emit('market-data-error', Object.assign({}, refused, { symbol: 'ABC' }));
    await chooseSymbol(t, 'XYZ');
    assert.deepEqual(await subscriptions(t), ['XYZ', 'ABC', 'XYZ']);
    assert.equal(await t.visible('#ladder-note'), false);
  });
});

describe('ladder', () => {
  it('draws the latest book per frame with bands, size bars and makers', async () => {
    const t = ctx.t;
    await t.connected();
    await chooseSymbol(t, 'XYZ');
    // Two books in one frame: only the second is drawn.
    await t.page.evaluate((book) => {
      window.__bridge.emit('depth-update', { symbol: 'XYZ', bids: [{ price: 1, size: 1, makers: [] }], asks: [] });
      window.__bridge.emit('depth-update', book);
    }, BOOK);
    await t.settle();

    const bids = await ladderSide(t, 'bids');
    assert.equal(bids.length, 10);
    assert.deepEqual(bids.slice(0, 8), [
      ['10.01', '300', 'NSDQ ARCA', 'band-0', '50%'],
      ['10.01', '100', '<b>EDGX</b>', 'band-0', '17%'],
      ['10.00', '600', '', 'band-1', '100%'],
      ['9.99', '50', '', 'band-2', '8%'],
      ['9.98', '10', '', 'band-3', '2%'],
      ['9.97', '10', '', 'band-4', '2%'],
      ['9.965', '10', '', 'band-4', '2%'],
      ['', '', '', '', '0%'],
    ]);
    assert.deepEqual((await ladderSide(t, 'asks')).slice(0, 2), [
      ['10.02', '200', 'NSDQ', 'band-0', '33%'],
      ['10.05', '150', '', 'band-1', '25%'],
    ]);
    // Broker text stays text, and the sizes per maker are at hand.
    assert.equal(await t.page.locator('#ladder-bids-body b').count(), 0);
    assert.equal(await t.page.locator('#ladder-bids-body tr >> nth=0 >> td.makers').getAttribute('title'), 'NSDQ 100, ARCA 200');

    // A thinner book empties the levels it no longer has.
    await t.emit('depth-update', { symbol: 'XYZ', bids: [level(10.01, 100)], asks: [] });
    assert.deepEqual((await ladderSide(t, 'bids')).slice(0, 2), [
      ['10.01', '100', '', 'band-0', '100%'],
      ['', '', '', '', '0%'],
    ]);
    assert.deepEqual((await ladderSide(t, 'asks'))[0], ['', '', '', '', '0%']);
  });

  it('puts a clicked price into the limit price and changes nothing else', async () => {
    const t = ctx.t;
    await t.connected();
    await chooseSymbol(t, 'XYZ');
    await t.emit('depth-update', BOOK);
    await t.click('#ob-sell');
    await t.page.locator('#ob-type').selectOption('MARKET');
    await t.fill('#ob-qty', '7');
    await t.blur();

    await t.click('#ladder-asks-body tr >> nth=1');
    assert.equal(await t.page.locator('#ob-price').inputValue(), '10.05');
    await t.click('#ladder-bids-body tr >> nth=6');
    assert.equal(await t.page.locator('#ob-price').inputValue(), '9.965');
    await t.click('#ladder-bids-body tr >> nth=9'); // an empty level
    assert.equal(await t.page.locator('#ob-price').inputValue(), '9.965');

    assert.deepEqual(await t.classes('#ob-sell'), ['active']);
    assert.equal(await t.page.locator('#ob-type').inputValue(), 'MARKET');
    assert.equal(await t.page.locator('#ob-qty').inputValue(), '7');
    assert.equal(await t.page.locator('#ob-symbol').inputValue(), 'XYZ');
    assert.deepEqual(await t.calls('place_order'), []);
  });
});

describe('pace', () => {
  it('redraws both panes at most every 100 ms, together, and ends on the latest data', async () => {
    const t = ctx.t;
    await t.connected();
    await chooseSymbol(t, 'XYZ');
    // Only the page's own frames and timers draw here (no forced flush).
    const send = (event, payload) => t.page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]);
    const run = (ms) => t.page.clock.runFor(ms);
    const seen = async () => [(await ladderSide(t, 'bids'))[0][0], (await t.rows('#tape-body')).length];
    const book = (bid) => ({ symbol: 'XYZ', bids: [level(bid, 100)], asks: [] });
    await run(200);

    await send('depth-update', book(10.01));
    await send('time-and-sales', { prints: [print()] });
    await run(20);
    assert.deepEqual(await seen(), ['10.01', 1]);

    await send('depth-update', book(10.02));
    await send('time-and-sales', { prints: [print({ timeMs: T0 + 1 })] });
    await run(40);
    assert.deepEqual(await seen(), ['10.01', 1], 'drawn again within the pace');
    await send('depth-update', book(10.03));
    await send('time-and-sales', { prints: [print({ timeMs: T0 + 2 })] });
    await run(100);
    assert.deepEqual(await seen(), ['10.03', 3]);
  });
});

describe('tape', () => {
  it('shows prints newest first, coloured against their quote, filtered by size', async () => {
    const t = ctx.t;
    await t.connected();
    await chooseSymbol(t, 'XYZ');
    await t.emit('time-and-sales', {
      prints: [
        print({ timeMs: T0 + 1000, price: 10.02, size: 100 }), // at the ask
        print({ timeMs: T0 + 2000, price: 10.03, size: 500, exchange: '<i>ARCA</i>' }), // above it
        print({ timeMs: T0 + 3000, price: 10.01, size: 200 }), // at the bid
        print({ timeMs: T0 + 4000, price: 10, size: 50 }), // below it
        print({ timeMs: T0 + 5000, price: 10.015, size: 300, exchange: '' }), // between
        print({ timeMs: T0 + 6000, price: 10.02, size: 1000, bid: null, ask: null }), // no quote known
        print({ symbol: 'OTHER', size: 9999 }),
      ],
    });
    const classes = () => t.page.locator('#tape-body tr').evaluateAll((rows) => rows.map((r) => r.className));
    assert.deepEqual(await t.rows('#tape-body'), [
      ['15:00:06', '10.02', '1000', 'NSDQ'],
      ['15:00:05', '10.015', '300', ''],
      ['15:00:04', '10.00', '50', 'NSDQ'],
      ['15:00:03', '10.01', '200', 'NSDQ'],
      ['15:00:02', '10.03', '500', '<i>ARCA</i>'],
      ['15:00:01', '10.02', '100', 'NSDQ'],
    ]);
    assert.deepEqual(await classes(), [
      'print no-quote', 'print between', 'print at-bid', 'print at-bid', 'print at-ask', 'print at-ask',
    ]);

    await t.fill('#tape-min', '200');
    assert.deepEqual((await t.rows('#tape-body')).map((r) => r[2]), ['1000', '300', '200', '500']);
    // A print that arrives under the filter is kept, only not shown.
    await t.emit('time-and-sales', { prints: [print({ timeMs: T0 + 7000, size: 10 }), print({ timeMs: T0 + 8000, size: 250 })] });
    assert.deepEqual((await t.rows('#tape-body')).map((r) => r[2]), ['250', '1000', '300', '200', '500']);
    await t.fill('#tape-min', '');
    assert.deepEqual((await t.rows('#tape-body')).map((r) => r[2]), ['250', '10', '1000', '300', '50', '200', '500', '100']);
  });

  it('keeps every print of a burst up to its capacity and bounds the table', async () => {
    const t = ctx.t;
    await t.connected();
    await chooseSymbol(t, 'XYZ');
    // 6000 prints in 60 events, all before one frame.
    await t.page.evaluate((base) => {
      for (let e = 0; e < 60; e++) {
        const prints = [];
        for (let i = 0; i < 100; i++) {
          const n = e * 100 + i;
          prints.push({ symbol: 'XYZ', timeMs: base + n, price: 10, size: n + 1, exchange: 'X', bid: null, ask: null });
        }
        window.__bridge.emit('time-and-sales', { prints });
      }
    }, T0);
    await t.settle();
    const kept = await t.page.evaluate(async () => {
      const tape = await import('/tape.js');
      const all = tape.keptPrints();
      return { n: all.length, capacity: tape.TAPE_KEPT, rows: tape.TAPE_ROWS, sizes: all.map((p) => p.size) };
    });
    assert.equal(kept.n, kept.capacity);
    // The newest `capacity` prints, none missing, newest first.
    assert.deepEqual(kept.sizes, Array.from({ length: kept.capacity }, (_, i) => 6000 - i));
    const shown = await t.rows('#tape-body');
    assert.equal(shown.length, kept.rows);
    assert.equal(shown[0][2], '6000');
    assert.equal(shown[kept.rows - 1][2], String(6000 - kept.rows + 1));

    // The filter reaches back into the whole ring, still bounded.
    await t.fill('#tape-min', '5950');
    assert.equal((await t.rows('#tape-body')).length, 51);
  });
});

describe('layout', () => {
  it('sits beside the sections, follows the divider, themes and the toggle', async () => {
    const t = ctx.t;
    await t.connected();
    const box = (sel) => t.page.locator(sel).boundingBox();
    const wrapBefore = await box('#positions-section > .table-wrap');
    await chooseSymbol(t, 'XYZ');
    await t.emit('depth-update', BOOK);

    // Ladder beside positions, tape beside orders, each as tall as its section.
    for (const [pane, section] of [['#ladder-pane', '#positions-section'], ['#tape-pane', '#orders-section']]) {
      const p = await box(pane);
      const s = await box(section);
      assert.equal(Math.round(p.y), Math.round(s.y), pane);
      assert.equal(Math.round(p.height), Math.round(s.height), pane);
      assert.equal(Math.round(p.x + p.width), Math.round(s.x + s.width), pane);
    }
    // A wide book (three makers a level, long prices and sizes) fits the pane:
    // the makers are cut short, the asks are not pushed out of sight.
    const wide = (p) => level(p, 123456, [['NSDQ', 100], ['ARCA', 200], ['EDGX', 300]]);
    await t.emit('depth-update', { symbol: 'XYZ', bids: [wide(1234.56), wide(1234.55)], asks: [wide(1234.57), wide(1234.58)] });
    const overflow = await t.page.locator('#ladder-pane .market-wrap').evaluate((n) => n.scrollWidth - n.clientWidth);
    assert.equal(overflow, 0);
    const asks = await box('#ladder-asks');
    const ladder = await box('#ladder-pane');
    assert.ok(asks.x + asks.width <= ladder.x + ladder.width + 0.5, 'asks inside the pane');

    // Dragging the divider moves the panes with the sections.
    const handle = await box('#resize-handle');
    await t.page.mouse.move(handle.x + 50, handle.y + 2);
    await t.page.mouse.down();
    await t.page.mouse.move(handle.x + 50, handle.y + 122);
    await t.page.mouse.up();
    assert.equal(Math.round((await box('#ladder-pane')).height), Math.round((await box('#positions-section')).height));

    // Colours come from the theme.
    const bidColour = () => t.page.locator('#ladder-bids-body td.price >> nth=0').evaluate((n) => getComputedStyle(n).color);
    const before = await bidColour();
    await t.press('t');
    assert.notEqual(await bidColour(), before);

    // Hidden by the key and the button; hidden panes give their room back.
    await t.press('m');
    assert.equal(await t.visible('#ladder-pane'), false);
    assert.equal(await t.visible('#tape-pane'), false);
    assert.equal((await box('#positions-section > .table-wrap')).width, wrapBefore.width);
    await t.click('#market-toggle');
    assert.equal(await t.visible('#ladder-pane'), true);
  });
});
