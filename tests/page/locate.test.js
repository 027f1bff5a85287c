'use strict';

// Short locator pane: destinations, requests, offers with their countdown and
// automatic decline, accept/decline, history, reset on disconnect.

const test = require('node:test');
const assert = require('node:assert/strict');
const { usePage, appState, T0 } = require('./harness');

const { describe } = test;
const ctx = usePage(test);
const it = ctx.it;

// Offers are timed against the page's clock, which the harness moves by hand.
async function now(t) {
  return t.page.evaluate(() => Date.now());
}

function request(over) {
  return Object.assign(
    {
      id: 'L1',
      symbol: 'ABC',
      requestedQuantity: 1500,
      destination: 'ABC_SHORT_LOCATE',
      status: 'PENDING',
      quote: null,
      createdAt: new Date(T0).toISOString(),
    },
    over,
  );
}

function quoted(id, expiresAt, over = {}) {
  return request(
    Object.assign(
      {
        id,
        status: 'QUOTED',
        quote: { availableQuantity: 12000, ratePerShare: 0.0123, totalCost: 147.6, expiresAt },
      },
      over,
    ),
  );
}

async function connectedWithDestinations(t, codes = ['ABC_SHORT_LOCATE', 'NITE_EXPRESS']) {
  await t.connected();
  await t.emit('short-locate-destinations', codes);
}

describe('destinations and requests', () => {
  it('labels destinations and offers the pane only while there are any', async () => {
    const t = ctx.t;
    await connectedWithDestinations(t, ['ABC_SHORT_LOCATE', 'NITE_EXPRESS', 'X_SHORT_LOCATE_2', '<b>_SHORT_LOCATE']);
    const options = t.page.locator('#loc-dest option');
    assert.deepEqual(await options.allTextContents(), ['ABC', 'NITE EXPRESS', 'X SHORT LOCATE 2', '<b>']);
    assert.deepEqual(
      await options.evaluateAll((o) => o.map((n) => n.value)),
      ['ABC_SHORT_LOCATE', 'NITE_EXPRESS', 'X_SHORT_LOCATE_2', '<b>_SHORT_LOCATE'],
    );
    assert.equal(await t.visible('#locate-toggle'), true);
    assert.equal(await t.page.locator('#locate-toggle').getAttribute('title'), 'Short Locator (L)');

    await t.click('#locate-toggle');
    assert.equal(await t.visible('#locate-pane'), true);
    assert.deepEqual(await t.classes('#locate-toggle'), ['active', 'toolbar-btn']);
    assert.equal(await t.page.evaluate(() => document.activeElement.id), 'loc-symbol');
    await t.click('#locate-close');
    assert.equal(await t.visible('#locate-pane'), false);
    assert.deepEqual(await t.classes('#locate-toggle'), ['toolbar-btn']);

    // An empty list hides the button; "l" still opens the pane, which then has no destination.
    await t.emit('short-locate-destinations', []);
    assert.equal(await t.visible('#locate-toggle'), false);
    await t.press('l');
    assert.equal(await t.visible('#locate-pane'), true);
    await t.fill('#loc-symbol', 'abc');
    await t.click('#loc-submit');
    assert.equal(await t.text('#loc-status'), 'No destination');
    assert.equal((await t.calls('request_short_locate')).length, 0);
  });

  it('checks the request fields and sends a trimmed upper-case symbol with a whole quantity', async () => {
    const t = ctx.t;
    await connectedWithDestinations(t);
    await t.press('l');
    const cases = [
      // [symbol, quantity, expected status]
      ['  ', '100', 'Enter symbol'],
      ['abc', '', 'Enter quantity'],
      ['abc', '0', 'Enter quantity'],
      ['abc', '-5', 'Enter quantity'],
      ['abc', '0.9', 'Enter quantity'],
    ];
    for (const [symbol, qty, status] of cases) {
      await t.fill('#loc-symbol', symbol);
      await t.fill('#loc-qty', qty);
      await t.click('#loc-submit');
      assert.equal(await t.text('#loc-status'), status, JSON.stringify([symbol, qty]));
    }
    assert.equal((await t.calls('request_short_locate')).length, 0);

    await t.page.locator('#loc-dest').selectOption('NITE_EXPRESS');
    await t.fill('#loc-symbol', '  brk.b ');
    await t.fill('#loc-qty', '150.9');
    await t.respond('request_short_locate', { hold: true });
    await t.page.locator('#loc-symbol').press('Enter');
    await t.settle();
    assert.equal(await t.text('#loc-status'), 'Requesting...');
    assert.equal(await t.page.locator('#loc-submit').isDisabled(), true);
    assert.equal(await t.page.locator('#loc-symbol').inputValue(), '  brk.b ', 'Enter inserts nothing');
    await t.release('request_short_locate', { value: null });
    assert.equal(await t.text('#loc-status'), 'Locate requested for BRK.B');
    assert.equal(await t.page.locator('#loc-submit').isDisabled(), false);

    await t.respond('request_short_locate', { error: 'Locate rejected: <img src=x id=evil>' });
    await t.click('#loc-submit');
    assert.equal(await t.text('#loc-status'), 'Error: Locate rejected: <img src=x id=evil>');
    assert.equal(await t.page.locator('#evil').count(), 0);
    assert.deepEqual(
      (await t.calls('request_short_locate')).map((c) => c.args),
      [
        { symbol: 'BRK.B', quantity: 150, destination: 'NITE_EXPRESS' },
        { symbol: 'BRK.B', quantity: 150, destination: 'NITE_EXPRESS' },
      ],
    );
  });
});

describe('request updates and offers', () => {
  it('opens the pane on an update, keeps the history newest first and updates rows in place', async () => {
    const t = ctx.t;
    await connectedWithDestinations(t);
    assert.equal(await t.shown('#locate-empty'), true);
    assert.equal(await t.textContent('#locate-empty'), 'No locate requests');

    await t.emit('short-locate-update', request({ id: 'L1', createdAt: '2024-03-04T14:05:00Z' }));
    assert.equal(await t.visible('#locate-pane'), true);
    assert.equal(await t.page.evaluate(() => document.activeElement.id), 'loc-symbol');
    await t.emit('short-locate-update', request({ id: 'L2', symbol: '<b>X</b>', requestedQuantity: null, createdAt: 'garbage' }));
    await t.emit('short-locate-update', { symbol: 'NOID', status: 'PENDING' });
    await t.emit('short-locate-update', null);
    // (newer ICU puts a narrow no-break space before AM/PM)
    const rows = (await t.rows('#locate-body')).map((r) => r.map((c) => c.replace(/\s/g, ' ')));
    assert.deepEqual(rows, [
      ['<b>X</b>', '0', '--', 'PENDING', '--'],
      ['ABC', '1,500', '--', 'PENDING', '2:05 PM'],
    ]);
    assert.equal(await t.visible('#locate-empty'), false);

    for (const [status, cls, dim] of [
      ['ACCEPTED', 'positive', true],
      ['DECLINED', 'negative', true],
      ['EXPIRED', 'negative', true],
      ['FAILED', 'negative', true],
      ['QUOTED', 'accent', false],
      ['PENDING', '', false],
    ]) {
      await t.emit('short-locate-update', request({ id: 'L1', status, quote: status === 'QUOTED' ? null : undefined }));
      const rows = await t.rows('#locate-body');
      assert.equal(rows.length, 2);
      assert.equal(rows[1][3], status);
      const [cellClass, rowClass] = await t.page
        .locator('#locate-body tr:nth-child(2)')
        .evaluate((r) => [r.cells[3].className, r.className]);
      assert.equal(cellClass, cls, status);
      assert.equal(rowClass, dim ? 'final' : '', status);
    }
    // A QUOTED record without a quote shows no offer.
    assert.equal(await t.visible('#locate-quote'), false);

    // A closed pane opens again with the next update while the button is shown, not without it.
    await t.click('#locate-close');
    await t.emit('short-locate-update', request({ id: 'L3' }));
    assert.equal(await t.visible('#locate-pane'), true);
    await t.click('#locate-close');
    await t.emit('short-locate-destinations', []);
    await t.emit('short-locate-update', request({ id: 'L4' }));
    assert.equal(await t.visible('#locate-pane'), false);
    assert.equal((await t.rows('#locate-body')).length, 4);
  });

  it('counts an offer down and declines it automatically when it runs out', async () => {
    const t = ctx.t;
    await connectedWithDestinations(t);
    const expires = new Date((await now(t)) + 25000).toISOString();
    await t.emit('short-locate-update', quoted('L1', expires));
    assert.equal(await t.visible('#locate-quote'), true);
    assert.equal(await t.text('#lq-symbol'), 'ABC');
    assert.equal(await t.text('#lq-avail'), '12,000');
    assert.equal(await t.text('#lq-rate'), '$0.0123');
    assert.equal(await t.text('#lq-total'), '$147.60');
    assert.equal(await t.text('#lq-countdown'), '25s');
    assert.deepEqual(await t.classes('#lq-countdown'), ['warning']);
    assert.equal((await t.rows('#locate-body'))[0][2], '$0.0123');

    await t.advance(14000);
    assert.equal(await t.text('#lq-countdown'), '11s');
    assert.deepEqual(await t.classes('#lq-countdown'), ['warning']);
    await t.advance(1000);
    assert.equal(await t.text('#lq-countdown'), '10s');
    assert.deepEqual(await t.classes('#lq-countdown'), ['urgent']);
    await t.advance(9000);
    assert.equal(await t.text('#lq-countdown'), '1s');
    assert.equal((await t.calls('decline_short_locate')).length, 0);
    await t.advance(1000);
    assert.deepEqual((await t.calls('decline_short_locate')).map((c) => c.args), [{ locateId: 'L1' }]);
    assert.equal(await t.visible('#locate-quote'), false);
    assert.equal(await t.textContent('#loc-status'), '', 'the automatic decline shows nothing');

    // The state still holds the offer as QUOTED: it is not shown or declined again.
    for (let i = 0; i < 3; i++) {
      await t.emit('state-update', { state: appState({ short_locate_requests: [quoted('L1', expires)] }) });
      await t.advance(1000);
    }
    assert.equal(await t.visible('#locate-quote'), false);
    assert.equal((await t.calls('decline_short_locate')).length, 1);

    // A fresh quote for the same request counts down again.
    const later = new Date((await now(t)) + 45000).toISOString();
    await t.emit('short-locate-update', quoted('L1', later));
    assert.equal(await t.text('#lq-countdown'), '45s');
    assert.deepEqual(await t.classes('#lq-countdown'), []);
    await t.advance(45000);
    assert.equal((await t.calls('decline_short_locate')).length, 2);
  });

  it('starts from the rounded-up remaining time, declines expired offers at once, and shows no countdown without an expiry', async () => {
    const t = ctx.t;
    await connectedWithDestinations(t);
    const base = await now(t);
    await t.emit('short-locate-update', quoted('L1', new Date(base + 30500).toISOString()));
    assert.equal(await t.text('#lq-countdown'), '31s');
    assert.deepEqual(await t.classes('#lq-countdown'), []);
    await t.advance(500);
    assert.equal(await t.text('#lq-countdown'), '31s');
    await t.advance(500);
    assert.equal(await t.text('#lq-countdown'), '30s');
    assert.deepEqual(await t.classes('#lq-countdown'), ['warning']);

    // an offer whose expiry has already passed is declined at once
    await t.respond('decline_short_locate', { error: 'ignored' });
    await t.emit('short-locate-update', quoted('L2', new Date(base - 5000).toISOString()));
    assert.equal(await t.visible('#locate-quote'), false);
    assert.deepEqual((await t.calls('decline_short_locate')).map((c) => c.args), [{ locateId: 'L2' }]);
    assert.equal(await t.textContent('#loc-status'), '');

    for (const expiresAt of ['', 'not a time']) {
      await t.emit('short-locate-update', quoted('L3', expiresAt));
      assert.equal(await t.visible('#locate-quote'), true);
      assert.equal(await t.text('#lq-countdown'), '--');
      await t.advance(120000);
      assert.equal(await t.visible('#locate-quote'), true);
    }
    assert.equal((await t.calls('decline_short_locate')).length, 1);
  });

  it('accepts and declines the shown offer and lets the next update hide it', async () => {
    const t = ctx.t;
    await connectedWithDestinations(t);
    await t.page.evaluate(() => document.getElementById('lq-accept').click()); // nothing shown: no call
    await t.settle();
    assert.equal((await t.calls('accept_short_locate')).length, 0);

    const expires = new Date((await now(t)) + 60000).toISOString();
    await t.emit('short-locate-update', quoted('L1', expires, { symbol: 'ABC' }));
    await t.respond('accept_short_locate', { hold: true });
    await t.click('#lq-accept');
    assert.equal(await t.page.locator('#lq-accept').isDisabled(), true);
    // meanwhile another offer replaces the shown one; the message still names ABC
    await t.emit('short-locate-update', quoted('L2', expires, { symbol: 'XYZ' }));
    await t.release('accept_short_locate', { value: null });
    assert.equal(await t.text('#loc-status'), 'Accepted ABC');
    assert.equal(await t.page.locator('#lq-accept').isDisabled(), false);
    assert.equal(await t.visible('#locate-quote'), true);
    assert.equal(await t.text('#lq-symbol'), 'XYZ');

    await t.respond('decline_short_locate', { error: 'Locate L2 not found' });
    await t.click('#lq-decline');
    assert.equal(await t.text('#loc-status'), 'Decline error: Locate L2 not found');
    await t.respond('decline_short_locate', { value: null });
    await t.click('#lq-decline');
    assert.equal(await t.text('#loc-status'), 'Declined XYZ');
    assert.equal(await t.visible('#locate-quote'), true, 'the box waits for the update');
    await t.respond('accept_short_locate', { error: 'nope' });
    await t.click('#lq-accept');
    assert.equal(await t.text('#loc-status'), 'Accept error: nope');

    // An update for another id leaves the offer; one for the shown id hides it.
    await t.emit('short-locate-update', request({ id: 'L1', status: 'ACCEPTED' }));
    assert.equal(await t.visible('#locate-quote'), true);
    await t.emit('short-locate-update', request({ id: 'L2', symbol: 'XYZ', status: 'DECLINED' }));
    assert.equal(await t.visible('#locate-quote'), false);
    assert.deepEqual(
      [
        ...(await t.calls('accept_short_locate')).map((c) => ['accept', c.args.locateId]),
        ...(await t.calls('decline_short_locate')).map((c) => ['decline', c.args.locateId]),
      ],
      [
        ['accept', 'L1'],
        ['accept', 'L2'],
        ['decline', 'L2'],
        ['decline', 'L2'],
      ],
    );
  });

  it('merges requests from state updates without opening the pane or hiding the offer', async () => {
    const t = ctx.t;
    await connectedWithDestinations(t);
    const expires = new Date((await now(t)) + 40000).toISOString();
    await t.emit('short-locate-update', request({ id: 'L1', status: 'PENDING' }));
    await t.click('#locate-close');
    await t.emit('state-update', {
      state: appState({
        short_locate_requests: [request({ id: 'L1', status: 'FAILED' }), quoted('L2', expires, { symbol: 'QQ' })],
      }),
    });
    assert.equal(await t.visible('#locate-pane'), false);
    assert.equal(await t.shown('#locate-quote'), true);
    assert.equal(await t.textContent('#lq-symbol'), 'QQ');
    assert.deepEqual(
      (await t.rows('#locate-body')).map((r) => r[0] + ':' + r[3]),
      ['QQ:QUOTED', 'ABC:FAILED'],
    );
    // later updates without locate records or with non-quoted ones leave the offer shown
    await t.emit('state-update', { state: appState() });
    await t.emit('state-update', { state: appState({ short_locate_requests: [request({ id: 'L1', status: 'FAILED' })] }) });
    assert.equal(await t.shown('#locate-quote'), true);
  });

  it('resets on disconnect but keeps the destinations', async () => {
    const t = ctx.t;
    await connectedWithDestinations(t);
    const expires = new Date((await now(t)) + 40000).toISOString();
    await t.emit('short-locate-update', quoted('L1', expires));
    assert.equal(await t.visible('#locate-pane'), true);
    await t.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.equal(await t.visible('#locate-pane'), false);
    assert.equal(await t.visible('#locate-quote'), false);
    assert.equal(await t.visible('#locate-toggle'), false);
    assert.deepEqual(await t.rows('#locate-body'), []);
    assert.equal(await t.textContent('#locate-empty'), 'No locate requests');
    assert.equal(await t.page.locator('#loc-dest option').count(), 2);
    await t.advance(60000);
    assert.equal((await t.calls('decline_short_locate')).length, 0, 'the countdown stopped');
  });
});
