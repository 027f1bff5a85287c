'use strict';

// Configuration dialog (load, broker groups, save payload, failures) and themes.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage } = require('./harness');

const { describe } = test;
const ctx = usePage(test);
const it = ctx.it;

// What the dialog sends for the daily limits when none is set.
const NO_LIMITS = {
  max_daily_loss: null,
  max_trades_per_day: null,
  max_order_shares: null,
  max_order_notional: null,
  max_position_shares: null,
};
// And for risk-sized entries when nothing is set.
const NO_RISK_ENTRY = {
  require_stop: false,
  risk_per_trade: null,
  stop_offset: null,
  stop_offset_percent: null,
  target_r: null,
  max_shares: null,
  max_notional: null,
};

const IBKR_CONFIG = {
  broker_type: 'ibkr',
  base_url: 'https://dx.example.test',
  username: 'u',
  password: 'p',
  gateway_address: '127.0.0.1:4002',
  client_id: 2001,
  account_id: 'DU123',
  allow_live: true,
  theme: 'blood',
};

async function rootTheme(t) {
  return t.page.evaluate(() => document.documentElement.getAttribute('data-theme'));
}

async function cssVar(t, name) {
  return t.page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
}

describe('configuration dialog', () => {
  it('opens filled from get_config with the fields of the configured broker', async () => {
    const t = ctx.t;
    await t.respond('get_config', { value: IBKR_CONFIG });
    await t.press('Escape');
    assert.equal(await t.visible('#config-modal'), true);
    assert.equal(await t.page.locator('#cfg-broker option:checked').textContent(), 'IBKR');
    for (const id of ['#cfg-gateway', '#cfg-client-id', '#cfg-allow-live']) assert.equal(await t.visible(id), true, id);
    for (const id of ['#cfg-url', '#cfg-user', '#cfg-pass', '#cfg-account']) assert.equal(await t.visible(id), false, id);
    assert.equal(await t.page.locator('#cfg-gateway').inputValue(), '127.0.0.1:4002');
    assert.equal(await t.page.locator('#cfg-client-id').inputValue(), '2001');
    assert.equal(await t.page.locator('#cfg-allow-live').isChecked(), true);
    assert.equal(await t.page.evaluate(() => document.activeElement.id), 'cfg-gateway');

    // Saving sends the hidden DXtrade fields too; the theme is not part of it.
    await t.click('#cfg-save');
    assert.deepEqual((await t.calls('save_config')).map((c) => c.args), [
      {
        config: {
          broker_type: 'ibkr',
          base_url: 'https://dx.example.test',
          username: 'u',
          password: 'p',
          gateway_address: '127.0.0.1:4002',
          client_id: 2001,
          account_id: 'DU123',
          allow_live: true,
          risk: NO_LIMITS,
      risk_entry: NO_RISK_ENTRY,
          risk_entry: NO_RISK_ENTRY,
        },
      },
    ]);
    assert.equal(await t.visible('#config-modal'), false);
    assert.equal(await t.text('#status-text'), 'Config saved');
    assert.equal(await rootTheme(t), null, 'saving does not touch the theme');

    // Switching the broker choice swaps the groups.
    await t.press('Escape');
    await t.page.locator('#cfg-broker').selectOption('dxtrade');
    assert.equal(await t.visible('#cfg-url'), true);
    assert.equal(await t.visible('#cfg-gateway'), false);
  });

  it('trims text fields but not the password, reads the client id as an integer, and submits on Enter', async () => {
    const t = ctx.t;
    await t.respond('get_config', { value: { broker_type: 'dxtrade', client_id: null, allow_live: null } });
    await t.press('Escape');
    assert.equal(await t.page.evaluate(() => document.activeElement.id), 'cfg-url');
    for (const id of ['#cfg-url', '#cfg-user', '#cfg-pass', '#cfg-account', '#cfg-gateway', '#cfg-client-id']) {
      assert.equal(await t.page.locator(id).inputValue(), '', id);
    }
    assert.equal(await t.page.locator('#cfg-allow-live').isChecked(), false);

    await t.fill('#cfg-url', '  https://dx.example.test/  ');
    await t.fill('#cfg-user', ' trader ');
    await t.fill('#cfg-pass', '  pa ss  ');
    await t.fill('#cfg-account', '\tACC-1 ');
    await t.page.locator('#cfg-broker').selectOption('ibkr');
    await t.fill('#cfg-gateway', ' 10.0.0.2:4001 ');
    await t.fill('#cfg-client-id', '7');
    await t.page.locator('#cfg-client-id').press('Enter');
    await t.settle();
    assert.equal(await t.visible('#config-modal'), false);
    await t.press('Escape');
    await t.page.locator('#cfg-broker').selectOption('ibkr');
    await t.fill('#cfg-client-id', '');
    await t.page.locator('#cfg-gateway').press('Enter');
    await t.settle();
    const sent = (await t.calls('save_config')).map((c) => c.args.config);
    assert.deepEqual(sent[0], {
      broker_type: 'ibkr',
      base_url: 'https://dx.example.test/',
      username: 'trader',
      password: '  pa ss  ',
      gateway_address: '10.0.0.2:4001',
      client_id: 7,
      account_id: 'ACC-1',
      allow_live: false,
      risk: NO_LIMITS,
      risk_entry: NO_RISK_ENTRY,
    });
    assert.equal(sent[1].client_id, null);
    assert.equal(sent.length, 2);
  });

  it('keeps the dialog open with the typed values when saving fails', async () => {
    const t = ctx.t;
    await t.press('Escape');
    await t.fill('#cfg-user', 'someone');
    await t.respond('save_config', { error: 'Failed to save credentials: <b>locked</b>' });
    await t.click('#cfg-save');
    assert.equal(await t.text('#status-text'), 'Save failed: Failed to save credentials: <b>locked</b>');
    assert.equal(await t.visible('#config-modal'), true);
    assert.equal(await t.page.locator('#cfg-user').inputValue(), 'someone');

    // Cancel closes without saving; a failing load keeps the form as it was.
    await t.click('#cfg-cancel');
    assert.equal(await t.visible('#config-modal'), false);
    await t.respond('get_config', { error: 'no config' });
    await t.press('Escape');
    assert.equal(await t.visible('#config-modal'), true);
    assert.equal(await t.page.locator('#cfg-user').inputValue(), 'someone');
    assert.deepEqual(t.takeConsoleErrors(), ['Failed to load config: no config']);
    assert.equal((await t.calls('save_config')).length, 1);
  });

  it('toggles the password between hidden and plain', async () => {
    const t = ctx.t;
    await t.press('Escape');
    const pass = t.page.locator('#cfg-pass');
    assert.equal(await pass.getAttribute('type'), 'password');
    assert.equal(await t.page.locator('#cfg-pass-toggle').getAttribute('title'), 'Show/hide password');
    await t.click('#cfg-pass-toggle');
    assert.equal(await pass.getAttribute('type'), 'text');
    await t.click('#cfg-pass-toggle');
    assert.equal(await pass.getAttribute('type'), 'password');
  });
});

describe('themes', () => {
  it('cycles through the five themes, saving each, and shows the label', async () => {
    const t = ctx.t;
    const expected = [
      ['terminal', 'Terminal Green', '#000000'],
      ['cyberpunk', 'Neon Cyberpunk', '#0a0014'],
      ['blood', 'Blood Red', '#0d0000'],
      ['metal', 'Metal', '#1a1a1a'],
      ['default', 'Default', '#0d0d0d'],
    ];
    for (const [name, label, bg] of expected) {
      await t.press('t');
      assert.equal(await rootTheme(t), name === 'default' ? null : name);
      assert.equal(await t.textContent('#ob-status'), 'Theme: ' + label);
      assert.equal(await cssVar(t, '--bg-primary'), bg);
      assert.equal(
        await t.page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        await t.page.evaluate((c) => {
          const probe = document.createElement('div');
          probe.style.color = c;
          document.body.append(probe);
          const v = getComputedStyle(probe).color;
          probe.remove();
          return v;
        }, bg),
      );
    }
    assert.deepEqual(
      (await t.calls('save_theme')).map((c) => c.args.theme),
      ['terminal', 'cyberpunk', 'blood', 'metal', 'default'],
    );
  });

  it('applies the configured theme at start-up, and an unknown name shows the default colours', async () => {
    let t = await ctx.open({ responses: { get_config: { value: IBKR_CONFIG } } });
    assert.equal(await rootTheme(t), 'blood');
    assert.equal(await cssVar(t, '--accent'), '#ff1744');
    await t.press('t');
    assert.equal(await rootTheme(t), 'metal');

    t = await ctx.open({ responses: { get_config: { value: { broker_type: 'dxtrade', theme: 'sepia' } } } });
    assert.equal(await rootTheme(t), 'sepia');
    assert.equal(await cssVar(t, '--accent'), '#5599ff');
    await t.press('t');
    assert.equal(await rootTheme(t), 'terminal');

    await t.respond('save_theme', { error: 'Failed to save config: read-only' });
    await t.press('t');
    assert.equal(await rootTheme(t), 'cyberpunk');
    assert.deepEqual(t.takeConsoleErrors(), ['Failed to save theme: Failed to save config: read-only']);
  });
});
