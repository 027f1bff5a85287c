'use strict';

// A session that ends without the user disconnecting: the status says why, and
// Connect is offered again.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState } = require('./harness');

const { describe } = test;
const ctx = usePage(test);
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
});
