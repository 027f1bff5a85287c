'use strict';

// The daily limits: their fields in the configuration dialog, the risk bar's
// figures and warnings, the day's lock, and the kill switch's confirmation.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState } = require('./harness');

const { describe } = test;
const ctx = usePage(test);
const it = ctx.it;

const LIMITS = {
  max_daily_loss: 500,
  max_trades_per_day: 20,
  max_order_shares: 2000,
  max_order_notional: 25000.5,
  max_position_shares: null,
};

function figures(over) {
  return Object.assign(
    {
      tradingDay: '2025-03-07', dayEnds: '2025-03-08T09:00:00.000Z', dayPnl: 0, realized: 0, open: 0,
      openComplete: true, trades: 0, limits: LIMITS, locked: false, lockText: null, lockReason: null, trip: null,
    },
    over,
  );
}

describe('daily limits in the configuration dialog', () => {
  it('shows the held limits, sends them back, and refuses a limit that is not above 0', async () => {
    const t = ctx.t;
    await t.respond('get_config', { value: { broker_type: 'dxtrade', base_url: 'https://x', username: '', password: '', account_id: '', allow_live: false, risk: LIMITS } });
    await t.press('Escape');
    assert.equal(await t.page.locator('#cfg-risk-loss').inputValue(), '500');
    assert.equal(await t.page.locator('#cfg-risk-position').inputValue(), '');
    await t.fill('#cfg-risk-trades', '');
    await t.fill('#cfg-risk-position', '3000');
    await t.click('#cfg-save');
    const sent = (await t.calls('save_config')).map((c) => c.args.config.risk);
    assert.deepEqual(sent, [Object.assign({}, LIMITS, { max_trades_per_day: null, max_position_shares: 3000 })]);

    await t.press('Escape');
    for (const [id, text] of [['#cfg-risk-loss', '-5'], ['#cfg-risk-trades', '2.5']]) {
      await t.fill(id, text);
      await t.click('#cfg-save');
      assert.equal(await t.text('#status-text'), 'Save failed: Daily limits: ' + text + ' is not a ' + (id === '#cfg-risk-trades' ? 'whole ' : '') + 'number above 0');
      await t.fill(id, '');
    }
    assert.equal((await t.calls('save_config')).length, 1, 'nothing more was sent');

    // Raising the limit of a locked day: the native refusal is shown as it is.
    await t.respond('save_config', { error: 'Daily loss limit cannot be raised while trading is locked (limit $500.00 kept until 04:00 ET)' });
    await t.fill('#cfg-risk-loss', '800');
    await t.click('#cfg-save');
    assert.equal(await t.text('#status-text'), 'Save failed: Daily loss limit cannot be raised while trading is locked (limit $500.00 kept until 04:00 ET)');
    assert.equal(await t.visible('#config-modal'), true);
  });
});

describe('risk bar', () => {
  it('offers only the kill switch without limits, and warns at 75 % and 90 % of each limit', async () => {
    const t = ctx.t;
    await t.settle();
    assert.equal(await t.visible('#risk-bar'), false, 'nothing to lock before a session');
    await t.connected(appState({}));
    await t.emit('risk-update', figures({ limits: Object.fromEntries(Object.keys(LIMITS).map((k) => [k, null])) }));
    await t.settle();
    assert.equal(await t.visible('#risk-bar'), true);
    assert.equal(await t.visible('#risk-kill'), true);
    assert.equal(await t.visible('#risk-pnl'), false);

    const cases = [
      [-100, 5, 'negative', ''],
      [-375, 15, 'negative warn', 'warn'],
      [-450, 18, 'negative danger', 'danger'],
      [120.5, 19, 'positive', 'danger'],
    ];
    for (const [pnl, trades, pnlClass, tradesClass] of cases) {
      await t.emit('risk-update', figures({ dayPnl: pnl, trades }));
      await t.settle();
      assert.equal(await t.visible('#risk-bar'), true);
      const sign = pnl < 0 ? '\u2212$' : '$';
      assert.equal(await t.text('#risk-pnl'), sign + Math.abs(pnl).toFixed(2) + ' / \u2212$500.00');
      assert.equal(await t.page.locator('#risk-pnl').getAttribute('class'), pnlClass);
      assert.equal(await t.text('#risk-trades'), trades + ' / 20');
      assert.equal(await t.page.locator('#risk-trades').getAttribute('class'), tradesClass);
    }
  });

  it('shows the lock with what its flatten did, and hides the kill switch while locked', async () => {
    const t = ctx.t;
    await t.connected(appState({}));
    const text = 'Daily loss limit reached (\u2212$512.30 of \u2212$500.00); trading locked until 04:00 ET';
    const report = { cancelled: 1, cancelFailures: [], closes: [{ symbol: 'XYZ', side: 'SELL', quantity: 100, orderChainId: 'c9', outcome: 'filled', reason: null }] };
    await t.emit('risk-update', figures({ dayPnl: -512.3, locked: true, lockText: text, lockReason: 'loss_limit', trip: { seq: 1, report: { locked: true, text, flatten: report } } }));
    await t.settle();
    assert.equal(await t.text('#risk-lock'), text + ' \u2014 Flatten: 1 filled, 1 working order cancelled first');
    assert.equal(await t.text('#ob-status'), 'Flatten: 1 filled, 1 working order cancelled first');
    assert.equal(await t.visible('#risk-kill'), false);
  });

  it('locks for today only after the confirmation', async () => {
    const t = ctx.t;
    await t.connected(appState({}));
    await t.emit('risk-update', figures({}));
    await t.settle();
    await t.click('#risk-kill');
    assert.equal(await t.visible('#risk-confirm'), true);
    await t.click('#risk-kill-no');
    assert.equal((await t.calls('lock_trading_today')).length, 0);
    assert.equal(await t.visible('#risk-confirm'), false);

    await t.respond('lock_trading_today', { value: JSON.stringify({ locked: true, text: 'x', flatten: { cancelled: 0, cancelFailures: [], closes: [] } }) });
    await t.click('#risk-kill');
    await t.click('#risk-kill-yes');
    await t.settle();
    assert.equal((await t.calls('lock_trading_today')).length, 1);
    assert.equal(await t.text('#ob-status'), 'Flatten: nothing to close');
    assert.ok((await t.calls('get_risk')).length >= 2, 'the figures are asked for again');
  });
});
