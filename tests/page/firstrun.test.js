'use strict';

// First run: with nothing configured, the empty positions table explains the
// two ways on (the configuration dialog, the demo) without hiding the start-up
// hotkey overlay.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState } = require('./harness');

const { describe } = test;
const ctx = usePage(test);
const it = ctx.it;

// What get_config answers when no configuration file was loaded.
const NO_CONFIG = {
  broker_type: 'dxtrade',
  base_url: '',
  username: '',
  password: '',
  gateway_address: '',
  client_id: null,
  account_id: '',
  allow_live: false,
  theme: null,
};

describe('first-run hint', () => {
  it('shows under the empty positions table only while nothing is configured', async () => {
    const cases = [
      ['no configuration', NO_CONFIG, true],
      ['DXtrade without a server', { ...NO_CONFIG, base_url: '   ' }, true],
      ['DXtrade with a server', { ...NO_CONFIG, base_url: 'https://dx.example.test' }, false],
      ['Interactive Brokers, default gateway', { ...NO_CONFIG, broker_type: 'ibkr' }, false],
    ];
    for (const [name, cfg, hint] of cases) {
      const t = await ctx.open({ responses: { get_config: { value: cfg } } });
      assert.equal(await t.visible('#first-run-hint'), hint, name);
      assert.equal(await t.visible('#positions-empty'), true, name);
      assert.equal(await t.text('#positions-empty'), 'No open positions', name);
    }
    const text = await ctx.t.textContent('#first-run-hint');
    assert.match(text, /Press Esc to set up your broker/);
    assert.match(text, /velmora-sim --tws 127\.0\.0\.1:4002/);
  });

  it('goes once a broker is saved, and stays out of the way of positions', async () => {
    const t = await ctx.open({ responses: { get_config: { value: NO_CONFIG } } });
    assert.equal(await t.visible('#first-run-hint'), true);

    // A save that fails leaves it.
    await t.respond('save_config', { error: 'Failed to save credentials: no keyring' });
    await t.press('Escape');
    await t.page.locator('#cfg-broker').selectOption('ibkr');
    await t.click('#cfg-save');
    assert.equal(await t.visible('#first-run-hint'), true);

    await t.respond('save_config', { value: null });
    await t.click('#cfg-save');
    assert.equal(await t.visible('#config-modal'), false);
    assert.equal(await t.visible('#first-run-hint'), false);

    // Positions on screen hide it even while unconfigured.
    const u = await ctx.open({ responses: { get_config: { value: NO_CONFIG } } });
    await u.connected(appState({ positions: [{ symbol: 'XYZ', quantity: 5, cost: 50, costBasis: 10 }] }));
    assert.equal(await u.visible('#first-run-hint'), false);
  });

  it('never covers the start-up hotkey overlay', async () => {
    const t = await ctx.open({ keepSplash: true, responses: { get_config: { value: NO_CONFIG } } });
    assert.equal(await t.visible('#hotkey-splash'), true);
    // Every text of the overlay is the topmost thing at its own place.
    const covered = await t.page.evaluate(() => {
      const splash = document.getElementById('hotkey-splash');
      const out = [];
      for (const node of splash.querySelectorAll('h2, h3, td, .splash-hint, .empty-msg')) {
        const r = node.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!splash.contains(top)) out.push(node.textContent + ' under ' + (top ? top.id || top.tagName : 'nothing'));
      }
      return out;
    });
    assert.deepEqual(covered, []);
    await t.advance(4300);
    assert.equal(await t.visible('#hotkey-splash'), false);
    assert.equal(await t.visible('#first-run-hint'), true);
  });
});
