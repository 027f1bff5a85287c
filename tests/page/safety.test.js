'use strict';

// Safety keys: cancelling working orders and flattening positions, with their
// counts, partial failures and the confirmation before flattening everything.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState } = require('./harness');

const { describe } = test;

const BINDINGS = [
  { key: 'F1', action: 'cancel_symbol', quantity: null, price_offset: null },
  { key: 'F2', action: 'cancel_all', quantity: null, price_offset: null },
  { key: 'F3', action: 'flatten_symbol', quantity: null, price_offset: null },
  { key: 'F4', action: 'flatten_all', quantity: null, price_offset: null },
];

const ctx = usePage(test, { page: { responses: { get_hotkeys: { value: BINDINGS } } } });
const it = ctx.it;

function order(chain, instrument, status) {
  return { orderChainId: chain, orderId: 'o-' + (chain || instrument), instrument, side: 'BUY', type: 'LIMIT', status, quantity: 10 };
}

const STATE = appState({
  orders: [
    order('c1', 'XYZ', 'WORKING'),
    order('c2', 'XYZ', 'NEW'),
    order('c3', 'ABC', 'WORKING'),
    order('c4', 'XYZ', 'FILLED'),
    order('c5', 'XYZ', 'CANCELED'),
    order(null, 'XYZ', 'WORKING'), // no chain id: nothing to cancel it with
  ],
  positions: [
    { symbol: 'XYZ', quantity: 100 },
    { symbol: 'ABC', quantity: -50 },
    { symbol: 'FLAT', quantity: 0 },
  ],
});

async function withSymbol(t, symbol, state = STATE) {
  await t.connected(state);
  await t.fill('#ob-symbol', symbol);
  await t.blur();
}

// The order bar's status and the strip that carries the whole text agree.
async function status(t) {
  const bar = await t.textContent('#ob-status');
  assert.equal(await t.textContent('#safety-text'), bar);
  return bar;
}

async function held(t) {
  return t.page.evaluate(() => window.__bridge.held.map((h) => h.command));
}

describe('cancel keys', () => {
  it('cancel the working orders concurrently and count a partial failure', async () => {
    const t = ctx.t;
    await withSymbol(t, 'XYZ');
    await t.respond('cancel_order', { hold: true });
    await t.press('F1');
    assert.equal(await status(t), 'Cancelling 2 orders...');
    assert.deepEqual(await held(t), ['cancel_order', 'cancel_order'], 'both sent before either answers');
    await t.release('cancel_order', { value: null });
    assert.equal(await status(t), 'Cancelling 2 orders...');
    await t.release('cancel_order', { error: 'Order <b>c2</b> not found' });
    assert.equal(await status(t), 'Cancelled 1 order, 1 failed: Order <b>c2</b> not found');
    assert.deepEqual(await t.classes('#safety-strip'), ['failed']);
    assert.deepEqual((await t.calls('cancel_order')).map((c) => c.args), [{ orderChainId: 'c1' }, { orderChainId: 'c2' }]);

    // A failure stays until the trader has seen it; a success goes by itself.
    await t.advance(10000);
    assert.equal(await t.visible('#safety-strip'), true);
    await t.clearCalls();
    await t.respond('cancel_order', { value: null });
    await t.press('F2');
    assert.equal(await status(t), 'Cancelled 3 orders');
    assert.deepEqual((await t.calls('cancel_order')).map((c) => c.args.orderChainId).sort(), ['c1', 'c2', 'c3']);
    await t.advance(10000);
    assert.equal(await t.visible('#safety-strip'), false);
  });

  it('say when there is nothing to cancel', async () => {
    const t = ctx.t;
    await withSymbol(t, 'FLAT');
    await t.press('F1');
    assert.equal(await status(t), 'No working orders for FLAT');
    const done = ['c1', 'c2', 'c3'].map((c) => order(c, 'XYZ', 'CANCELLED'));
    await t.emit('state-update', { state: appState({ orders: done }) });
    await t.press('F2');
    assert.equal(await status(t), 'No working orders');
    assert.deepEqual(await t.calls('cancel_order'), []);
  });
});

describe('flatten keys', () => {
  it('flatten the symbol at market and report failures', async () => {
    const t = ctx.t;
    await withSymbol(t, 'ABC');
    await t.respond('close_symbol_position', { error: 'Rejected: market closed' });
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 0 orders sent, 1 failed: Rejected: market closed');
    await t.respond('close_symbol_position', { value: null });
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 1 order sent');
    await t.fill('#ob-symbol', 'FLAT');
    await t.blur();
    await t.press('F3');
    assert.equal(await status(t), 'No position in FLAT');
    assert.deepEqual((await t.calls('close_symbol_position')).map((c) => c.args), [
      { symbol: 'ABC', fraction: 1, price: null },
      { symbol: 'ABC', fraction: 1, price: null },
    ]);
  });

  it('send no second flatten while one is outstanding', async () => {
    const t = ctx.t;
    await withSymbol(t, 'XYZ');
    await t.respond('close_symbol_position', { hold: true });
    await t.press('F3');
    await t.press('F3');
    assert.equal(await status(t), 'Flatten already in progress');
    await t.release('close_symbol_position', { value: null });
    assert.equal(await status(t), 'Flatten: 1 order sent');
    assert.equal((await t.calls('close_symbol_position')).length, 1);
  });

  it('send no second flatten for a position that has not moved since the first', async () => {
    const t = ctx.t;
    const symbols = async () => (await t.calls('close_symbol_position')).map((c) => c.args.symbol);
    await withSymbol(t, 'XYZ');
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 1 order sent');
    // The closing order may be filled already, its position update still on the way.
    await t.press('F3');
    assert.equal(await status(t), 'Flatten already sent for XYZ');
    await t.press('F4');
    assert.equal(await status(t), 'Flatten all 1 position? Enter to confirm, Esc to cancel');
    await t.press('Enter');
    await t.press('F4');
    assert.equal(await status(t), 'Flatten already sent for 2 positions');
    assert.deepEqual(await symbols(), ['XYZ', 'ABC']);
    // Orders of the symbol still working hold it past the grace time.
    await t.advance(2500);
    await t.press('F3');
    assert.equal(await status(t), 'Flatten already sent for XYZ');

    // A moved position frees it.
    const moved = (orders) => appState({ orders, positions: [{ symbol: 'XYZ', quantity: 40 }, { symbol: 'ABC', quantity: -50 }] });
    await t.emit('state-update', { state: moved(STATE.orders) });
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 1 order sent');
    // So does no order working once the grace is over (the close was refused).
    await t.emit('state-update', { state: moved([order('c1', 'XYZ', 'REJECTED'), order('c2', 'XYZ', 'CANCELED')]) });
    await t.press('F3');
    assert.equal(await status(t), 'Flatten already sent for XYZ');
    await t.advance(2500);
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 1 order sent');
    // Closed and bought back to the same size in between: free at once.
    await t.emit('state-update', { state: appState({ positions: [{ symbol: 'ABC', quantity: -50 }] }) });
    await t.emit('state-update', { state: moved([]) });
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 1 order sent');
    assert.deepEqual(await symbols(), ['XYZ', 'ABC', 'XYZ', 'XYZ', 'XYZ']);
  });

  it('flatten everything only after Enter on the prompt', async () => {
    const t = ctx.t;
    await withSymbol(t, '');
    const prompt = 'Flatten all 2 positions? Enter to confirm, Esc to cancel';

    // Esc answers the prompt and opens nothing else.
    await t.press('F4');
    assert.equal(await status(t), prompt);
    await t.press('Escape');
    assert.equal(await status(t), 'Flatten all cancelled');
    assert.equal(await t.visible('#config-modal'), false);

    // Any other key declines too, and does nothing else.
    await t.press('F4');
    await t.press('F2');
    assert.equal(await status(t), 'Flatten all cancelled');
    assert.deepEqual(await t.calls('cancel_order'), []);

    // Unanswered, the prompt runs out.
    await t.press('F4');
    await t.advance(4900);
    assert.equal(await status(t), prompt);
    await t.advance(200);
    assert.equal(await status(t), 'Flatten all timed out');
    await t.press('Enter');
    assert.deepEqual(await t.calls('close_symbol_position'), []);

    // Confirmed: one market close per open position, sent together; one fails.
    await t.press('F4');
    await t.respond('close_symbol_position', { hold: true });
    await t.press('Enter');
    assert.equal(await status(t), 'Flatten: sending 2 orders...');
    assert.deepEqual(await held(t), ['close_symbol_position', 'close_symbol_position']);
    await t.release('close_symbol_position', { error: 'Rejected: no shares to borrow' });
    await t.release('close_symbol_position', { value: null });
    assert.equal(await status(t), 'Flatten: 1 order sent, 1 failed: Rejected: no shares to borrow');
    assert.deepEqual((await t.calls('close_symbol_position')).map((c) => c.args), [
      { symbol: 'XYZ', fraction: 1, price: null },
      { symbol: 'ABC', fraction: 1, price: null },
    ]);
  });

  it('flatten only the prompted positions still open at the answer', async () => {
    const t = ctx.t;
    await withSymbol(t, '');
    await t.press('F4');
    // Meanwhile XYZ was closed and a new position opened: neither is sent.
    await t.emit('state-update', { state: appState({ positions: [{ symbol: 'ABC', quantity: -50 }, { symbol: 'NEW', quantity: 10 }] }) });
    await t.press('Enter');
    assert.equal(await status(t), 'Flatten: 1 order sent');
    assert.deepEqual((await t.calls('close_symbol_position')).map((c) => c.args.symbol), ['ABC']);

    // A lost connection drops the prompt.
    await t.press('F4');
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.equal(await t.textContent('#safety-text'), 'Flatten all cancelled');
    await t.press('Enter');
    assert.equal((await t.calls('close_symbol_position')).length, 1);
  });
});

describe('gating and overlay', () => {
  it('need a connection, a symbol for the symbol keys, and show their labels', async () => {
    const t = ctx.t;
    await withSymbol(t, '');
    await t.press('F1');
    assert.equal(await t.textContent('#ob-status'), 'Enter symbol first');
    await t.press('F3');
    assert.equal(await t.textContent('#ob-status'), 'Enter symbol first');
    await t.press('F4');
    await t.press('Escape');
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    for (const key of ['F2', 'F4']) {
      await t.press(key);
      assert.equal(await t.textContent('#ob-status'), 'Not connected', key);
    }
    await t.press('Enter');
    assert.deepEqual(await t.calls('cancel_order'), []);
    assert.deepEqual(await t.calls('close_symbol_position'), []);

    await t.press('?');
    assert.deepEqual(await t.rows('#splash-trading'), [
      ['F1', 'Cancel Symbol Orders'],
      ['F2', 'Cancel All Orders'],
      ['F3', 'Flatten Symbol'],
      ['F4', 'Flatten All'],
    ]);
  });
});
