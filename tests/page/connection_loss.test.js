'use strict';

// A session that ends without the user disconnecting: the status says why, and
// Connect is offered again.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState } = require('./harness');

const { describe } = test;
const ctx = usePage(test, {
  page: { responses: { get_hotkeys: { value: [{ key: 'F2', action: 'cancel_all', quantity: null, price_offset: null }] } } },
});
const it = ctx.it;

describe('lost connection', () => {
  it('shows the reason of a lost session and offers Connect; a plain disconnect reads Disconnected', async () => {
    const t = ctx.t;
    const account = { id: 'A1', accountCode: 'DX-1', paperMoney: true, cashType: null, tradeAssetTypes: null, currency: 'USD' };
    const state = appState({ current_account: account, accounts: [account], positions: [{ symbol: 'XYZ', quantity: 10, cost: 100, costBasis: 10 }] });

    await t.connected(state);
    await t.emit('connection-status', { connected: false, account: null, status: "Connection lost: the broker's stream ended" });
    assert.equal(await t.text('#status-text'), "Connection lost: the broker's stream ended");
    assert.deepEqual(await t.classes('#status-dot'), ['disconnected']);
    assert.equal(await t.text('#connect-btn'), 'Connect');
    assert.equal(await t.visible('#order-bar'), false);

    await t.connected(state);
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.equal(await t.text('#status-text'), 'Disconnected');
  });

  it('shows the kept orders again at once on reconnect, marks those the new session has not confirmed, and cancels none of them', async () => {
    const t = ctx.t;
    const order = (id, status, minute) => ({
      orderChainId: id, orderId: 'o-' + id, instrument: 'XYZ', side: 'BUY', type: 'LIMIT', status, quantity: 10,
      transactionTime: `2024-03-04T14:0${minute}:00Z`,
    });
    const rows = async () => (await t.rows('#orders-body')).map((r) => r[8] + (r[10] === 'Cancel' ? ' [Cancel]' : ''));
    await t.connected(appState({ orders: [order('a', 'WORKING', 1), order('b', 'WORKING', 2), order('c', 'FILLED', 3)] }));
    await t.emit('connection-status', { connected: false, account: null, status: 'Connection lost: TWS stopped answering' });
    assert.deepEqual(await rows(), []);

    // Back: the history is there before any new state, earlier working orders unconfirmed.
    await t.emit('connection-status', { connected: true, account: null, status: 'Connected' });
    assert.deepEqual(await rows(), ['FILLED', 'WORKING \u00b7 not confirmed', 'WORKING \u00b7 not confirmed']);
    const title = await t.page.locator('#orders-body tr:nth-child(2) td:nth-child(9)').getAttribute('title');
    assert.equal(title, 'Not confirmed since the reconnect');

    // The new session's list holds b: confirmed again, and the only one cancelled.
    await t.emit('state-update', { state: appState({ orders: [order('b', 'WORKING', 2)] }) });
    assert.deepEqual(await rows(), ['FILLED', 'WORKING [Cancel]', 'WORKING \u00b7 not confirmed']);
    await t.press('F2');
    assert.deepEqual((await t.calls('cancel_order')).map((c) => c.args), [{ orderChainId: 'b' }]);
    assert.equal(await t.textContent('#ob-status'), 'Cancelled 1 order');
  });
});
