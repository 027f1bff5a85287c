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

    // A failure stays until the trader dismisses it, even past later results;
    // a success goes by itself.
    const failure = 'Cancelled 1 order, 1 failed: Order <b>c2</b> not found';
    await t.advance(10000);
    assert.equal(await t.visible('#safety-strip'), true);
    await t.clearCalls();
    await t.respond('cancel_order', { value: null });
    await t.press('F2');
    assert.equal(await t.textContent('#ob-status'), 'Cancelled 3 orders');
    assert.equal(await t.textContent('#safety-text'), failure);
    assert.deepEqual((await t.calls('cancel_order')).map((c) => c.args.orderChainId).sort(), ['c1', 'c2', 'c3']);
    await t.advance(10000);
    assert.equal(await t.textContent('#safety-text'), failure);
    await t.click('#safety-strip');
    assert.equal(await t.visible('#safety-strip'), false);
    await t.press('F2');
    assert.equal(await status(t), 'Cancelled 3 orders');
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

// A flatten's answer, one close per [symbol, outcome, reason].
function flattened(closes, extra = {}) {
  return {
    value: Object.assign({
      cancelled: 0,
      cancelFailures: [],
      closes: closes.map(([symbol, outcome, reason = null], i) => ({
        symbol,
        side: 'SELL',
        quantity: 100,
        orderChainId: outcome === 'failed' || outcome === 'skipped' ? null : 'f' + i,
        outcome,
        reason,
      })),
    }, extra),
  };
}

async function flattenCalls(t) {
  return (await t.calls('flatten_positions')).map((c) => c.args);
}

describe('flatten keys', () => {
  it('report what became of each close; a rejection stays until dismissed', async () => {
    const t = ctx.t;
    await withSymbol(t, 'ABC');
    const cases = [
      // [answer, strip text, strip look]
      [flattened([['ABC', 'filled']]), 'Flatten: 1 filled', 'ok'],
      [flattened([['ABC', 'filled'], ['XYZ', 'working']]), 'Flatten: 1 filled, 1 still working', 'busy'],
      [flattened([['ABC', 'skipped', 'Close already working for ABC: 50 shares']]),
        'Flatten: 1 not sent: Close already working for ABC: 50 shares', 'busy'],
      [flattened([['ABC', 'filled']], { cancelled: 2 }), 'Flatten: 1 filled, 2 working orders cancelled first', 'ok'],
      [flattened([['ABC', 'filled']], { cancelled: 1, cancelFailures: [{ orderChainId: 'c9', reason: 'Order c9 not found' }] }),
        'Flatten: 1 filled, 1 working order cancelled first, 1 cancel failed: Order c9 not found', 'failed'],
      [flattened([['ABC', 'filled'], ['XYZ', 'filled'], ['QQ', 'rejected', 'Rejected: <b>no shares</b>']]),
        'Flatten: 2 filled, 1 rejected: Rejected: <b>no shares</b>', 'failed'],
      [flattened([['ABC', 'failed', 'Account changed to A2 while this order was prepared for A1; nothing was sent']]),
        'Flatten: 1 failed: Account changed to A2 while this order was prepared for A1; nothing was sent', 'failed'],
      [{ error: 'unknown command' }, 'Flatten failed: unknown command', 'failed'],
    ];
    let size = -50;
    for (const [answer, text, look] of cases) {
      await t.respond('flatten_positions', answer);
      size -= 1; // a moved position: no hold left from the case before
      await t.emit('state-update', { state: appState({ positions: [{ symbol: 'ABC', quantity: size }] }) });
      await t.press('F3');
      assert.equal(await status(t), text);
      assert.deepEqual(await t.classes('#safety-strip'), [look], text);
      await t.advance(10000);
      assert.equal(await t.visible('#safety-strip'), look !== 'ok', text);
      if (look !== 'ok') await t.click('#safety-strip');
      assert.equal(await t.visible('#safety-strip'), false, text);
    }
    assert.deepEqual(await flattenCalls(t), cases.map(() => ({ symbols: ['ABC'] })));

    // A rejection is not replaced by the next result: that goes to the order bar.
    await t.respond('flatten_positions', flattened([['ABC', 'rejected', 'market closed']]));
    await t.press('F3');
    await t.respond('cancel_order', { value: null });
    await t.press('F2');
    assert.equal(await t.textContent('#ob-status'), 'Cancelled 3 orders');
    assert.equal(await t.textContent('#safety-text'), 'Flatten: 1 rejected: market closed');
    await t.fill('#ob-symbol', 'FLAT');
    await t.blur();
    await t.press('F3');
    assert.equal(await t.textContent('#ob-status'), 'No position in FLAT');
  });

  it('send no second flatten while one is outstanding', async () => {
    const t = ctx.t;
    await withSymbol(t, 'XYZ');
    await t.respond('flatten_positions', { hold: true });
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: closing 1 position...');
    await t.press('F3');
    assert.equal(await status(t), 'Flatten already in progress');
    await t.release('flatten_positions', flattened([['XYZ', 'filled']]));
    assert.equal(await status(t), 'Flatten: 1 filled');
    assert.equal((await t.calls('flatten_positions')).length, 1);
  });

  it('send no second flatten for a position that has not moved since the first', async () => {
    const t = ctx.t;
    const symbols = async () => (await flattenCalls(t)).map((a) => a.symbols.join(','));
    await withSymbol(t, 'XYZ');
    await t.respond('flatten_positions', flattened([['XYZ', 'filled']]));
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 1 filled');
    // The closing order is filled, its position update still on the way.
    await t.press('F3');
    assert.equal(await status(t), 'Flatten already sent for XYZ');
    await t.press('F4');
    assert.equal(await status(t), 'Flatten all 1 position? Enter to confirm, Esc to cancel');
    await t.respond('flatten_positions', flattened([['ABC', 'working']]));
    await t.press('Enter');
    await t.press('F4');
    assert.equal(await status(t), 'Flatten already sent for 2 positions');
    assert.deepEqual(await symbols(), ['XYZ', 'ABC']);
    // Orders of the symbol still working hold it past the grace time.
    await t.advance(2500);
    await t.press('F3');
    assert.equal(await status(t), 'Flatten already sent for XYZ');

    // A moved position frees it.
    await t.respond('flatten_positions', flattened([['XYZ', 'filled']]));
    const moved = (orders) => appState({ orders, positions: [{ symbol: 'XYZ', quantity: 40 }, { symbol: 'ABC', quantity: -50 }] });
    await t.emit('state-update', { state: moved(STATE.orders) });
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 1 filled');
    // So does no order working once the grace is over.
    await t.emit('state-update', { state: moved([order('c1', 'XYZ', 'REJECTED'), order('c2', 'XYZ', 'CANCELED')]) });
    await t.press('F3');
    assert.equal(await status(t), 'Flatten already sent for XYZ');
    await t.advance(2500);
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 1 filled');
    // Closed and bought back to the same size in between: free at once.
    await t.emit('state-update', { state: appState({ positions: [{ symbol: 'ABC', quantity: -50 }] }) });
    await t.emit('state-update', { state: moved([]) });
    await t.press('F3');
    assert.equal(await status(t), 'Flatten: 1 filled');
    // A close that was not sent holds nothing.
    await t.respond('flatten_positions', flattened([['XYZ', 'rejected', 'no']]));
    await t.emit('state-update', { state: appState({ positions: [{ symbol: 'XYZ', quantity: 41 }] }) });
    await t.press('F3');
    await t.press('F3');
    assert.equal(await t.textContent('#ob-status'), 'Flatten: 1 rejected: no');
    assert.deepEqual(await symbols(), ['XYZ', 'ABC', 'XYZ', 'XYZ', 'XYZ', 'XYZ', 'XYZ']);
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
    assert.deepEqual(await t.calls('flatten_positions'), []);

    // Confirmed: one flatten of the positions named.
    await t.press('F4');
    await t.respond('flatten_positions', { hold: true });
    await t.press('Enter');
    assert.equal(await status(t), 'Flatten: closing 2 positions...');
    await t.release('flatten_positions', flattened([['XYZ', 'filled'], ['ABC', 'rejected', 'Rejected: no shares to borrow']]));
    assert.equal(await status(t), 'Flatten: 1 filled, 1 rejected: Rejected: no shares to borrow');
    assert.deepEqual(await flattenCalls(t), [{ symbols: ['XYZ', 'ABC'] }]);
  });

  it('keep an armed prompt in sight while other results come in', async () => {
    const t = ctx.t;
    await withSymbol(t, '');
    const prompt = 'Flatten all 2 positions? Enter to confirm, Esc to cancel';
    // Cancel all is still on its way when the flatten-all prompt is armed.
    await t.respond('cancel_order', { hold: true });
    await t.press('F2');
    await t.press('F4');
    assert.equal(await status(t), prompt);
    for (let i = 0; i < 3; i++) await t.release('cancel_order', { value: null });
    assert.equal(await t.textContent('#safety-text'), prompt);
    assert.deepEqual(await t.classes('#safety-strip'), ['confirm']);
    assert.equal(await t.textContent('#ob-status'), 'Cancelled 3 orders');
    // Clicking the strip does not dismiss it either; the prompt still takes Enter.
    await t.click('#safety-strip');
    assert.equal(await t.textContent('#safety-text'), prompt);
    await t.advance(4000);
    assert.equal(await t.textContent('#safety-text'), prompt);
    await t.respond('flatten_positions', flattened([['XYZ', 'filled'], ['ABC', 'filled']]));
    await t.press('Enter');
    assert.equal(await status(t), 'Flatten: 2 filled');
    assert.deepEqual(await flattenCalls(t), [{ symbols: ['XYZ', 'ABC'] }]);
  });

  it('flatten only the prompted positions still open at the answer', async () => {
    const t = ctx.t;
    await withSymbol(t, '');
    await t.press('F4');
    // Meanwhile XYZ was closed and a new position opened: neither is sent.
    await t.emit('state-update', { state: appState({ positions: [{ symbol: 'ABC', quantity: -50 }, { symbol: 'NEW', quantity: 10 }] }) });
    await t.respond('flatten_positions', flattened([['ABC', 'filled']]));
    await t.press('Enter');
    assert.equal(await status(t), 'Flatten: 1 filled');
    assert.deepEqual(await flattenCalls(t), [{ symbols: ['ABC'] }]);

    // A lost connection drops the prompt.
    await t.press('F4');
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.equal(await t.textContent('#safety-text'), 'Flatten all cancelled');
    await t.press('Enter');
    assert.equal((await t.calls('flatten_positions')).length, 1);
  });
});

describe('gating and overlay', () => {
  it('send orders for the account the state shows, none while switching, and free holds on an account change', async () => {
    const t = ctx.t;
    const accounts = [{ id: 'A1', accountCode: 'DX-1', paperMoney: true }, { id: 'A2', accountCode: 'DX-2', paperMoney: true }];
    const inAccount = (i) => appState({ accounts, current_account: accounts[i], positions: [{ symbol: 'XYZ', quantity: 100 }] });
    await withSymbol(t, 'XYZ', inAccount(0));
    await t.fill('#ob-price', '5');
    await t.click('#ob-send');
    assert.equal((await t.calls('place_order'))[0].args.account, 'A1');
    await t.respond('flatten_positions', flattened([['XYZ', 'filled']]));
    await t.press('F3');
    assert.deepEqual(await flattenCalls(t), [{ symbols: ['XYZ'], account: 'A1' }]);

    // While the switch is under way, nothing is sent for either account.
    await t.respond('switch_account', { hold: true });
    await t.page.locator('#account-select').selectOption('A2');
    await t.settle();
    assert.equal(await t.text('#status-text'), 'Switching\u2026');
    await t.clearCalls();
    await t.click('#ob-send');
    assert.equal(await t.textContent('#ob-status'), 'Switching account: no orders until it is done');
    await t.press('F3');
    assert.equal(await t.textContent('#ob-status'), 'Switching account: no orders until it is done');
    assert.deepEqual((await t.calls()).map((c) => c.command).filter((c) => c !== 'switch_account'), []);

    // Done: B's position of the same size is not held by A's flatten.
    await t.release('switch_account', { value: null });
    await t.emit('state-update', { state: inAccount(1) });
    assert.equal(await t.text('#status-text'), 'dxTrade');
    await t.press('F3');
    assert.deepEqual(await flattenCalls(t), [{ symbols: ['XYZ'], account: 'A2' }]);
  });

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
    assert.deepEqual(await t.calls('flatten_positions'), []);

    await t.press('?');
    assert.deepEqual(await t.rows('#splash-trading'), [
      ['F1', 'Cancel Symbol Orders'],
      ['F2', 'Cancel All Orders'],
      ['F3', 'Flatten Symbol (cancels its orders first)'],
      ['F4', 'Flatten All (cancels their orders first)'],
    ]);
  });
});
