// A broker session through the real window, against the gateway simulator:
// the page hears the session's events, and closing the window ends the process
// at once (the session is not waited for) with the order journal written.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { killTree, onCleanup, startSession, tempHome } from './webdriver.mjs';

const SIM = process.env.VELMORA_SIM;
const ACCOUNT = 'DU1234567';

function startSim() {
  const sim = spawn(SIM, ['--tws', '127.0.0.1:0', '--account', ACCOUNT, '--position', `${ACCOUNT}:XYZ:100:185.25`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const port = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`simulator did not start:\n${out}`)), 10_000);
    const onData = (d) => {
      out += d;
      const m = /tws listening on [\d.]+:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    sim.stdout.on('data', onData);
    sim.stderr.on('data', onData);
  });
  const forget = onCleanup(() => killTree(sim.pid));
  const stop = () => {
    killTree(sim.pid);
    forget();
  };
  return { port, stop };
}

// Waits in the page until `predicate` (a JS expression over window.__events) holds.
async function pageWait(s, predicate, what) {
  const ok = await s.run(`
    const t0 = Date.now();
    while (!(${predicate})) {
      if (Date.now() - t0 > 10000) return false;
      await new Promise((r) => setTimeout(r, 20));
    }
    return true;`);
  assert.ok(ok, what);
}

test('connect, trade, reconnect, close the window: events reach the page and the journal is kept', async () => {
  assert.ok(SIM, 'VELMORA_SIM names the simulator');
  const sim = startSim();
  const home = tempHome();
  let s;
  try {
    const port = await sim.port;
    const dir = path.join(home.home, '.config', 'velmora');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'config.toml'), [
      '[broker]', 'broker_type = "ibkr"', 'base_url = ""', `gateway_address = "127.0.0.1:${port}"`, 'client_id = 301',
      '', '[account]', 'allow_live = false', ''].join('\n'));

    s = await startSession({ env: home.env });
    await s.run(`
      window.__events = [];
      for (const name of ['connection-status', 'state-update']) {
        window.listen(name, (e) => window.__events.push(e));
      }`);

    assert.deepEqual(await s.invoke('connect'), { ok: null });
    await pageWait(s, `window.__events.some((e) => e.event === 'state-update')`, 'a state-update arrived');
    const first = await s.run(`return window.__events.slice(0, 2);`);
    assert.deepEqual(first[0], {
      event: 'connection-status', payload: { connected: true, account: ACCOUNT, status: 'Connected' },
    });
    assert.equal(first[1].event, 'state-update');
    assert.equal(first[1].payload.state.current_account.id, ACCOUNT);

    const placed = await s.invoke('place_order',
      { symbol: 'XYZ', side: 'BUY', orderType: 'MARKET', quantity: 10, price: null, tif: 'DAY' });
    assert.ok(typeof placed.ok === 'string', JSON.stringify(placed));
    const orderId = placed.ok.split(' ')[1];
    await pageWait(s, `window.__events.some((e) => e.event === 'state-update' &&
        e.payload.state.orders.some((o) => o.orderId === ${JSON.stringify(orderId)} && o.status === 'FILLED'))`,
      `the page saw order ${orderId} filled`);

    // A longer session: every command crosses the bridge and its reply's
    // script context is released (under the sanitizer build too).
    const state = await s.invoke('get_state');
    assert.equal(state.ok.state.current_account.id, ACCOUNT, JSON.stringify(state));
    const found = await s.invoke('search_symbol', { query: 'xyz' });
    assert.ok('ok' in found, JSON.stringify(found));
    assert.deepEqual(await s.invoke('refresh'), { ok: null });
    assert.deepEqual(await s.invoke('disconnect'), { ok: null });
    await pageWait(s, `window.__events.some((e) => e.event === 'connection-status' && !e.payload.connected)`,
      'the page heard the disconnect');
    assert.deepEqual(await s.invoke('connect'), { ok: null });
    await pageWait(s, `window.__events.filter((e) => e.event === 'connection-status' && e.payload.connected).length >= 2`,
      'the page heard the second connect');
    for (let i = 0; i < 20; i++) assert.ok((await s.invoke('get_state')).ok, 'get_state answers');

    // Close while connected: no disconnect, and no waiting for the session's threads.
    const t0 = Date.now();
    await s.closeWindow();
    assert.ok(await s.waitForExit(10_000), 'velmora-gui ended');
    assert.ok(Date.now() - t0 < 4000, `ended within the order log's short drain, took ${Date.now() - t0} ms`);

    const rows = execFileSync('sqlite3', [path.join(dir, 'orders.db'),
      `SELECT status FROM orders WHERE order_id = '${orderId.replace(/'/g, '')}' ORDER BY id`], { encoding: 'utf8' });
    assert.ok(rows.split('\n').includes('FILLED'), `journal rows for ${orderId}: ${rows}`);
  } finally {
    if (s) await s.end();
    sim.stop();
    home.remove();
  }
});
