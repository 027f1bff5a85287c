// The real program against velmora-sim, driven through its window as a user
// drives it: keys, the order bar, the locate pane and the account chooser.
// One front per run (VELMORA_E2E_FRONT: dxtrade or tws); the steps build on
// each other and share one session.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { KEY, startSession, tempHome } from '../window/webdriver.mjs';
import { SIM, dxtradeView, makeTls, startSim, twsView } from './sim.mjs';

const FRONT = process.env.VELMORA_E2E_FRONT || 'dxtrade';
const USER = 'e2e-trader';
const PASSWORD = 'e2e pass "word"';
const PAPER = 'DU1234567';
const PAPER2 = 'DU7654321';
const LIVE = 'U9876543';
const SYMBOL = 'ABC';
const HTB = 'QRS'; // hard to borrow: a short sale needs a locate
// Upper bounds only, for a loaded machine running sanitizer builds.
const WAIT = 60_000;

const HOTKEYS = [
  '[[hotkeys]]', 'key = "Alt+B"', 'action = "market_buy"', 'quantity = 10.0', '',
  // A limit a dollar through the touch: it closes at once.
  '[[hotkeys]]', 'key = "Alt+X"', 'action = "close_position"', 'price_offset = 1.0', '',
  '[[hotkeys]]', 'key = "Alt+K"', 'action = "cancel_symbol"', '',
  '[[hotkeys]]', 'key = "Alt+Q"', 'action = "cancel_all"', '',
  '[[hotkeys]]', 'key = "Alt+F"', 'action = "flatten_symbol"', '',
  '[[hotkeys]]', 'key = "Alt+G"', 'action = "flatten_all"', '',
  // A protective stop a dollar under the last price, and the move to break-even.
  '[[hotkeys]]', 'key = "Alt+P"', 'action = "stop_position"', 'price_offset = 1.0', '',
  '[[hotkeys]]', 'key = "Alt+E"', 'action = "stop_to_breakeven"', '',
  // A risk-sized entry: a limit five cents over the bid, through the ask, so it fills at once.
  '[[hotkeys]]', 'key = "Alt+R"', 'action = "risk_buy"', 'price_offset = 0.05', '',
];
// $2 at risk with the stop 20 cents under the entry: 10 shares, the target 20 cents over it.
const RISK_ENTRY = ['[risk_entry]', 'risk_per_trade = 2.0', 'stop_offset = 0.20', 'target_r = 1.0', ''];

// The DXtrade front runs over https/wss, as every real platform does, with a
// certificate from a throwaway CA that the configuration trusts.
const TLS = FRONT === 'dxtrade' && SIM ? makeTls() : null;

const FRONTS = {
  dxtrade: {
    label: 'dxTrade',
    simArgs: ['--dxtrade', '127.0.0.1:0', '--user', USER, '--password', PASSWORD,
      '--tls-cert', TLS?.cert, '--tls-key', TLS?.key],
    view: (address, account) => dxtradeView(address, account, USER, PASSWORD, fs.readFileSync(TLS.ca)),
    config: (address) => [
      '[broker]', 'broker_type = "dxtrade"', `base_url = "https://localhost:${address.split(':').pop()}"`,
      `tls_ca_file = ${JSON.stringify(TLS.ca)}`,
      // Plain-text credentials, as an old file carries them: moved into the keyring at start-up.
      `username = ${JSON.stringify(USER)}`, `password = ${JSON.stringify(PASSWORD)}`, ''],
    locates: true,
    // Only DXtrade orders say whether they open or close a position.
    fifo: true,
  },
  tws: {
    label: 'IBKR',
    simArgs: ['--tws', '127.0.0.1:0'],
    view: (address, account) => twsView(address, account),
    config: (address) => [
      '[broker]', 'broker_type = "ibkr"', 'base_url = ""', `gateway_address = "${address}"`, 'client_id = 77', ''],
    locates: false,
    fifo: false,
  },
};
const front = FRONTS[FRONT];

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

const text = (id) => `(document.getElementById(${JSON.stringify(id)}).textContent || '')`;
const shown = (id) => `!document.getElementById(${JSON.stringify(id)}).classList.contains('hidden')`;

// Polls a page expression until it is truthy and returns its value. On a
// time-out the safety strip's and the order bar's texts are told too.
async function until(s, expr, what, timeout = WAIT) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await s.run(`return (${expr});`);
    if (last) return last;
    if (Date.now() > end) {
      const seen = await s.run(`return [${text('safety-text')}, ${text('ob-status')}];`);
      assert.fail(`gave up waiting until ${what} (last value ${JSON.stringify(last)}; strip ${JSON.stringify(seen[0])}, order bar ${JSON.stringify(seen[1])})`);
    }
    await sleep(100);
  }
}

// The cells of the table rows in `tbody`, as text.
function rows(s, tbody) {
  return s.run(`return Array.from(document.querySelectorAll('#${tbody} tr'))
    .map((tr) => Array.from(tr.cells).map((td) => td.textContent));`);
}

// Keys go to the page itself, never into a field that holds the focus.
async function press(s, ...keys) {
  await s.run(`if (document.activeElement) document.activeElement.blur();`);
  await s.keys(...keys);
}

async function state(s) {
  const r = await s.invoke('get_state');
  assert.ok('ok' in r, JSON.stringify(r));
  return r.ok;
}

describe(`end to end against velmora-sim (${FRONT})`, { skip: !SIM && 'VELMORA_SIM is not set' }, () => {
  let sim;
  let address;
  let home;
  let dir;
  let s;
  const placed = {};

  before(async () => {
    assert.ok(front, `unknown front ${FRONT}`);
    sim = startSim([...front.simArgs, '--seed', '5', '--quote-rate', '40',
      '--account', PAPER, '--account', PAPER2, '--live-account', LIVE], [FRONT]);
    address = (await sim.ready)[FRONT];
    home = tempHome();
    dir = path.join(home.home, '.config', 'velmora');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'config.toml'),
      [...front.config(address), '[account]', `id = "${PAPER}"`, 'allow_live = false', '', ...RISK_ENTRY, ...HOTKEYS].join('\n'));
    s = await startSession({ env: home.env });
    // Keys act once the start-up hotkey overlay has gone.
    await until(s, `document.getElementById('hotkey-splash').classList.contains('hidden')`, 'the overlay closed');
  });

  // A failed step shows what the program and the simulator said last.
  afterEach((t) => {
    if (!t.passed && s) {
      const tail = (text) => text.split('\n').slice(-40).join('\n');
      t.diagnostic(`--- program ---\n${tail(s.stderr())}\n--- velmora-sim ---\n${tail(sim.log())}`);
    }
  });

  after(async () => {
    if (s) await s.end();
    if (sim) sim.stop();
    if (home) home.remove();
    if (TLS) TLS.remove();
  });

  test('the key c connects to the configured paper account', async () => {
    await press(s, 'c');
    await until(s, `document.getElementById('status-dot').classList.contains('connected')`, 'connected');
    assert.equal(await s.run(`return ${text('status-text')};`), front.label);
    assert.equal(await s.run(`return ${text('connect-btn')};`), 'Disconnect');
    assert.equal((await state(s)).account, PAPER);
    await until(s, `${text('account-desc')}.includes('Paper')`, 'the account is described as paper');
    assert.ok(fs.existsSync(path.join(dir, 'orders.db')), 'the order journal is next to the configuration');
    if (FRONT === 'dxtrade') {
      const file = fs.readFileSync(path.join(dir, 'config.toml'), 'utf8');
      assert.ok(!/username|password/.test(file), `the credentials left the file:\n${file}`);
      const cfg = await s.invoke('get_config');
      assert.equal(cfg.ok.username, USER, 'the keyring holds the user name');
      assert.match(s.stderr(), /\[wire\/ws-handshake-tx\] url=wss:\/\/localhost:/, 'the push channel runs over TLS');
      assert.ok(/tls_ca_file = /.test(file), `the start-up rewrite kept tls_ca_file:\n${file}`);
    }
  });

  test('a hotkey market order fills and shows as a position', async () => {
    await s.type('#ob-symbol', SYMBOL + KEY.ENTER);
    await until(s, `${text('ob-quote')} !== ''`, `${SYMBOL} is quoted in the order bar`);
    await press(s, [KEY.ALT, 'b']);
    await until(s, `${text('ob-status')} === 'Bought 10 ${SYMBOL}'`, 'the order bar reports the order');
    const st = await until(s, `(async () => {
        const p = await window.invoke('get_state');
        const o = p.state.orders.find((x) => x.instrument === '${SYMBOL}' && x.side === 'BUY');
        return o && o.status === 'FILLED' ? p.state : null;
      })()`, 'the buy order filled');
    placed.buy = st.orders.find((x) => x.instrument === SYMBOL && x.side === 'BUY');
    await until(s, `Array.from(document.querySelectorAll('#positions-body tr')).some((tr) =>
        tr.cells[0].textContent === '${SYMBOL}' && tr.cells[1].textContent === '10.0')`, 'the position is shown');
    const orders = await rows(s, 'orders-body');
    assert.ok(orders.some((r) => r[0] === SYMBOL && r[1] === 'BUY' && r[8] === 'FILLED'), JSON.stringify(orders));
  });

  test('prices and metrics move', async () => {
    const quote = await s.run(`return ${text('ob-quote')};`);
    const figures = `${text('m-equity')} + ' ' + ${text('m-openpl')}`;
    const before = await s.run(`return ${figures};`);
    assert.match(before, /^-?\d+\.\d\d [-+]?\d+\.\d\d$/);
    await until(s, `${text('ob-quote')} !== ${JSON.stringify(quote)}`, `the ${SYMBOL} quote moved`);
    await until(s, `${figures} !== ${JSON.stringify(before)}`, 'the equity and open P&L moved');
    await until(s, `${text('last-update')}.startsWith('Updated: ')`, 'the footer shows the update time');
  });

  test('the Level 2 pane and the tape of the order bar\'s symbol move', async () => {
    await until(s, `${shown('ladder-pane')} && ${shown('tape-pane')}`, 'the panes are shown');
    assert.equal(await s.run(`return ${text('ladder-symbol')} + ' ' + ${text('tape-symbol')};`), `${SYMBOL} ${SYMBOL}`);
    const book = `Array.from(document.querySelectorAll('#ladder-bids-body tr, #ladder-asks-body tr'))
      .map((tr) => Array.from(tr.cells).map((td) => td.textContent).join(' ')).join('|')`;
    const first = await until(s, `(() => { const b = ${book}; return /\\d+\\.\\d\\d/.test(b) ? b : null; })()`,
      'the ladder shows price levels');
    // Both insides read in one go (the pane may redraw between two reads). TWS
    // sends a book row by row, so a picture taken between the bid's row and the
    // ask's may lock for a moment; the pane must come to a proper one.
    await until(s, `(() => {
        const bid = document.querySelector('#ladder-bids-body tr').cells[0].textContent;
        const ask = document.querySelector('#ladder-asks-body tr').cells[0].textContent;
        return /\\d/.test(bid) && /\\d/.test(ask) && Number(bid) < Number(ask) ? bid + ' ' + ask : null;
      })()`, 'an inside bid under the inside ask');
    await until(s, `${book} !== ${JSON.stringify(first)}`, 'the ladder changes');
    const tape = `(() => { const r = document.querySelectorAll('#tape-body tr');
        return r.length === 0 ? null : r.length + ' ' + r[0].textContent; })()`;
    const seen = await until(s, tape, 'the tape shows prints');
    await until(s, `${tape} !== ${JSON.stringify(seen)}`, 'more prints arrive');
    const row = await s.run(`return Array.from(document.querySelector('#tape-body tr').cells).map((td) => td.textContent);`);
    assert.match(row[0], /\d\d:\d\d:\d\d/, JSON.stringify(row));
    assert.match(row[1], /^\d+\.\d\d+$/, JSON.stringify(row));
    // Placed against the market of its moment (on TWS, which streams no
    // quotes, against the inside of the book).
    await until(s, `Array.from(document.querySelectorAll('#tape-body tr.print')).some((tr) =>
        !tr.classList.contains('no-quote'))`, 'a print is coloured by where it traded');
  });

  test('closing the position by hotkey realises its P&L (first in, first out on the page for DXtrade)', async () => {
    await press(s, [KEY.ALT, 'x']);
    await until(s, `${text('ob-status')} === 'Closed ${SYMBOL}'`, 'the order bar reports the close');
    const st = await until(s, `(async () => {
        const p = await window.invoke('get_state');
        const o = p.state.orders.find((x) => x.instrument === '${SYMBOL}' && x.side === 'SELL');
        return o && o.status === 'FILLED' ? p.state : null;
      })()`, 'the closing order filled');
    placed.sell = st.orders.find((x) => x.instrument === SYMBOL && x.side === 'SELL');
    await until(s, `!Array.from(document.querySelectorAll('#positions-body tr')).some((tr) =>
        tr.cells[0].textContent === '${SYMBOL}' && tr.cells[1].textContent !== '0.0')`, 'the position is closed');
    if (!front.fifo) {
      // The broker's own figure for the day's closed P&L takes the round trip in.
      await until(s, `!['--', '0.00'].includes(${text('m-dayrpl')})`, 'the day\'s realised P&L moved');
      return;
    }
    assert.equal(placed.sell.legs[0].positionEffect, 'CLOSING');
    const pl = (placed.sell.averagePrice - placed.buy.averagePrice) * 10;
    const want = (pl >= 0 ? '+' : '') + pl.toFixed(2);
    await until(s, `Array.from(document.querySelectorAll('#orders-body tr')).some((tr) =>
        tr.cells[1].textContent === 'SELL' && tr.cells[7].textContent === ${JSON.stringify(want)})`,
    `the closing order shows a P&L of ${want}`);
  });

  test('a locate offer accepted, and one left to run out declined or expired', { skip: !front.locates && 'no locates' }, async () => {
    await until(s, shown('locate-toggle'), 'the broker offers locates');
    await press(s, 'l');
    await until(s, shown('locate-pane'), 'the pane opened');
    await s.type('#loc-symbol', HTB);
    await s.click('#loc-submit');
    await until(s, `${text('loc-status')} === 'Locate requested for ${HTB}'`, 'the request was sent');
    await until(s, shown('locate-quote'), 'the desk made an offer');
    assert.equal(await s.run(`return ${text('lq-symbol')};`), HTB);
    await s.click('#lq-accept');
    await until(s, `${text('loc-status')} === 'Accepted ${HTB}'`, 'the page accepted');
    await until(s, `(() => { const r = document.querySelector('#locate-body tr');
        return r && r.cells[3].textContent === 'ACCEPTED'; })()`, 'the history shows it accepted');

    await s.click('#loc-submit');
    await until(s, `${text('loc-status')} === 'Locate requested for ${HTB}'`, 'the second request was sent');
    await until(s, `${shown('locate-quote')} && ${text('lq-countdown')}.endsWith('s')`, 'the second offer counts down');
    // Nobody answers. At zero the page declines the offer by itself; the desk
    // expires it at the same moment, and whichever reaches the other first
    // decides whether it ends declined or expired.
    const end = await until(s, `(() => { const r = Array.from(document.querySelectorAll('#locate-body tr'));
        return r.length === 2 && r[1].cells[3].textContent === 'ACCEPTED' &&
          ['DECLINED', 'EXPIRED'].includes(r[0].cells[3].textContent) ? r[0].cells[3].textContent : null; })()`,
    'the history shows the second offer ended', WAIT + 30_000);
    if (end === 'DECLINED') assert.match(sim.log(), /locate \d+ declined/);
    assert.ok(!(await s.run(`return ${shown('locate-quote')};`)), 'the quote box is gone');
  });

  // The simulator's own book for the paper account, polled until `ok` holds.
  async function simUntil(ok, what, timeout = WAIT) {
    const end = Date.now() + timeout;
    let view;
    for (;;) {
      view = await front.view(address, PAPER);
      if (ok(view)) return view;
      if (Date.now() > end) assert.fail(`gave up waiting until the simulator shows ${what} (last view ${JSON.stringify(view)})`);
      await sleep(250);
    }
  }
  const held = (view, sym) => view.positions.some((p) => p.symbol === sym);
  const working = (view, sym) => view.working.filter((o) => o.symbol === sym).length;

  async function chooseSymbol(sym) {
    await s.cmd('POST', `/element/${await s.find('#ob-symbol')}/clear`, {});
    await s.type('#ob-symbol', sym + KEY.ENTER);
    await until(s, `${text('ob-symbol-name')}.startsWith('${sym}')`, `${sym} is looked up`);
  }

  // A flatten's report once it is done: every close filled, or still working
  // when the follow ended (a busy machine may take longer than the follow);
  // the simulator's book is what tells that the account went flat.
  async function flattenReported(closes, what) {
    const done = await until(s, `/^Flatten: \\d/.test(${text('safety-text')}) && ${text('safety-text')}`, what);
    const m = /^Flatten: (?:(\d+) filled)?(?:, )?(?:(\d+) still working)?$/.exec(done);
    assert.ok(m, `${what}: "${done}"`);
    assert.equal(Number(m[1] || 0) + Number(m[2] || 0), closes, `${what}: "${done}"`);
  }

  async function safetyKey(key, status) {
    await press(s, [KEY.ALT, key]);
    await until(s, `${text('safety-text')} === ${JSON.stringify(status)}`, `the page says "${status}"`);
  }

  test('safety keys: cancel a symbol\'s working orders, then all; flatten a symbol, then all after Enter', async () => {
    const [A, B] = ['HJK', 'LMNP'];
    const away = { HJK: '15.00', LMNP: '30.00' }; // far under the market: they rest
    for (const sym of [A, B]) {
      await chooseSymbol(sym);
      await press(s, [KEY.ALT, 'b']);
      await until(s, `${text('ob-status')} === 'Bought 10 ${sym}'`, `the ${sym} buy went out`);
      for (let n = sym === A ? 2 : 1; n > 0; n -= 1) {
        await s.run(`document.getElementById('ob-qty').value = '5';
          document.getElementById('ob-price').value = '${away[sym]}';`);
        await s.click('#ob-send');
        await until(s, `${text('ob-status')} === 'Order sent'`, `a ${sym} limit order went out`);
        await s.run(`document.getElementById('ob-status').textContent = '';`);
      }
    }
    await simUntil((v) => held(v, A) && held(v, B) && working(v, A) === 2 && working(v, B) === 1,
      'both positions and three working orders');
    // The keys act on what the page knows: wait until it shows the same.
    await until(s, `Array.from(document.querySelectorAll('#orders-body tr')).filter((tr) =>
        tr.cells[10].textContent === 'Cancel').length === 3`, 'the page lists three working orders');
    await until(s, `['${A}', '${B}'].every((sym) => Array.from(document.querySelectorAll('#positions-body tr'))
        .some((tr) => tr.cells[0].textContent === sym && tr.cells[1].textContent === '10.0'))`, 'the page shows both positions');

    await chooseSymbol(A);
    await safetyKey('k', 'Cancelled 2 orders');
    await simUntil((v) => working(v, A) === 0, `no working ${A} order`);
    assert.equal(working(await front.view(address, PAPER), B), 1, `the ${B} order is left alone`);
    await safetyKey('q', 'Cancelled 1 order');
    await simUntil((v) => v.working.length === 0, 'no working order');

    await press(s, [KEY.ALT, 'f']);
    await flattenReported(1, `the ${A} flatten is reported`);
    await simUntil((v) => !held(v, A), `no ${A} position`);
    assert.ok(held(await front.view(address, PAPER), B), `the ${B} position is left alone`);

    // A second position again, so that the prompt counts two.
    await press(s, [KEY.ALT, 'b']);
    await until(s, `Array.from(document.querySelectorAll('#positions-body tr')).some((tr) =>
        tr.cells[0].textContent === '${A}' && tr.cells[1].textContent === '10.0')`, `the new ${A} position is shown`);
    // The page may never have seen the flat position between the two states
    // (superseded states are skipped); a flatten of a position that looks
    // unmoved is held back until no order of it works two seconds on.
    await sleep(2500);
    const prompt = 'Flatten all 2 positions? Enter to confirm, Esc to cancel';
    await safetyKey('g', prompt);
    await press(s, KEY.ESCAPE);
    await until(s, `${text('safety-text')} === 'Flatten all cancelled'`, 'Esc answers the prompt');
    assert.ok(!(await s.run(`return ${shown('config-modal')};`)), 'Esc went to the prompt, not to the dialog');
    await safetyKey('g', prompt);
    await press(s, KEY.ENTER);
    await flattenReported(2, 'Enter flattens both');
    await simUntil((v) => v.positions.length === 0, 'no position');
    await until(s, `!Array.from(document.querySelectorAll('#positions-body tr')).some((tr) =>
        tr.cells.length > 1 && tr.cells[1].textContent !== '0.0')`, 'the page shows no open position');
  });

  test('a protective stop moved to break-even closes the position when the market falls through it', async () => {
    const P = 'WVMD';
    await chooseSymbol(P);
    await until(s, `${text('ob-quote')} !== ''`, `${P} is quoted in the order bar`);
    await press(s, [KEY.ALT, 'b']);
    await until(s, `${text('ob-status')} === 'Bought 10 ${P}'`, `the ${P} buy went out`);
    const row = `Array.from(document.querySelectorAll('#positions-body tr')).find((tr) => tr.cells[0].textContent === '${P}')`;
    await until(s, `(() => { const r = ${row}; return r && r.cells[1].textContent === '10.0' && r.cells[7].textContent === 'No stop'; })()`,
      `the ${P} position is shown unprotected`);

    // The hotkey: a dollar under the last price.
    await press(s, [KEY.ALT, 'p']);
    const sent = await until(s, `/^Stop sell sent: 10 ${P} @ [\\d.]+$/.test(${text('ob-status')}) && ${text('ob-status')}`,
      'the protective stop went out');
    const stop = Number(sent.split(' @ ')[1]);
    await until(s, `(() => { const r = ${row}; return r && r.cells[7].textContent === 'Stop @ ${stop.toFixed(2)}'; })()`,
      'the position shows its stop');
    await simUntil((v) => held(v, P) && working(v, P) === 1, `the ${P} position and its working stop`);

    // Break-even: the position's average price. A market already at or under
    // it is through the stop; the page says so and the second press sends it.
    await press(s, [KEY.ALT, 'e']);
    const said = await until(s, `/stop moved to|would trigger at once/.test(${text('ob-status')}) && ${text('ob-status')}`,
      'the stop moved, or the page warned first');
    if (/would trigger at once/.test(said)) {
      assert.ok(await s.run(`return ${shown('ob-warning')};`), 'the warning line is shown');
      await press(s, [KEY.ALT, 'e']);
    }
    const moved = await until(s, `/^${P} stop moved to [\\d.]+$/.test(${text('ob-status')}) && ${text('ob-status')}`,
      'the stop moved to break-even');
    const be = Number(moved.split(' to ')[1]);
    assert.ok(be > stop, `break-even ${be} above the protective stop ${stop}`);
    // The market falls through it (or already had): the account is flat at the
    // simulator. The walk may take minutes to come down; after half a minute
    // the stop is moved to just over the market, where a falling market meets it.
    const flat = (v) => !held(v, P) && working(v, P) === 0;
    let view;
    for (const end = Date.now() + 30_000; ;) {
      view = await front.view(address, PAPER);
      if (flat(view) || Date.now() > end) break;
      await sleep(250);
    }
    if (!flat(view)) {
      const w = view.working.find((o) => o.symbol === P);
      const q = (await state(s)).state.prices[P] || {};
      const touch = Math.max(q.bid || 0, q.last || 0);
      assert.ok(w && touch > 0, `the working stop and a price: ${JSON.stringify(view)} ${JSON.stringify(q)}`);
      const orderChainId = FRONT === 'tws' ? `77:${w.id}` : String(w.id);
      const r = await s.invoke('modify_order', { orderChainId, stopPrice: Math.round((touch + 0.05) * 100) / 100 });
      assert.ok('ok' in r, `the stop moved through the market: ${JSON.stringify(r)}`);
    }
    await simUntil(flat, `no ${P} position and no working stop`);
    await until(s, `(() => { const r = ${row}; return !r || r.cells[1].textContent === '0.0'; })()`,
      'the page shows the position closed');
  });

  // Each run moves one exit through the market, as the market itself would
  // in time: the bracket must end flat with the other exit cancelled. On
  // DXtrade the change is a cancel and a new order, which the supervisor follows.
  test('a risk key sends a sized bracket; each exit, when it fills, leaves the account flat with the other cancelled', async () => {
    const R = 'HJK';
    await chooseSymbol(R);
    await until(s, `${text('ob-quote')} !== ''`, `${R} is quoted in the order bar`);
    for (const exit of ['target', 'stop']) {
      await s.run(`document.getElementById('ob-status').textContent = '';`);
      await press(s, [KEY.ALT, 'r']);
      const line = await until(s, `/^BUY |Error/.test(${text('ob-status')}) && ${text('ob-status')}`,
        `${exit} run: the bracket went out`);
      const m = new RegExp(`^BUY 10 ${R} @ ([\\d.]+) · stop ([\\d.]+) · risk \\$2 · target ([\\d.]+) \\(1R\\)$`).exec(line);
      assert.ok(m, `${exit} run: "${line}"`);
      const [entry, stop, target] = m.slice(1).map(Number);
      assert.ok(Math.abs(entry - stop - 0.2) < 1e-6 && Math.abs(target - entry - 0.2) < 1e-6, line);
      // Filled, and protected at the simulator (a second client) by both exits.
      await simUntil((v) => held(v, R) && working(v, R) === 2, `${exit} run: the ${R} position with its stop and target working`);
      const open = await until(s, `(async () => {
          const b = (await window.invoke('get_brackets')).filter((x) => x.symbol === '${R}').pop();
          return b && b.phase === 'open' && b.stopChainId && b.targetChainId && b.filled === 10 ? b : null; })()`,
        `${exit} run: the page's bracket is open with both exits`);
      // The exit is moved through the market: a target under the bid sells at
      // once, a stop over it fires at once.
      const bid = (await state(s)).state.prices[R].bid;
      const change = exit === 'target'
        ? { orderChainId: open.targetChainId, price: Math.round((bid - 0.05) * 100) / 100 }
        : { orderChainId: open.stopChainId, stopPrice: Math.round((bid + 0.05) * 100) / 100 };
      const moved = await s.invoke('modify_order', change);
      assert.ok('ok' in moved, `${exit} run: ${JSON.stringify(moved)}`);
      await simUntil((v) => !held(v, R) && working(v, R) === 0, `${exit} run: no ${R} position and nothing working`);
      await sleep(1000);
      assert.ok(!held(await front.view(address, PAPER), R), `${exit} run: still flat a second later`);
      const done = await until(s, `(async () => {
          const b = (await window.invoke('get_brackets')).find((x) => x.id === '${open.id}');
          return b && b.phase === 'closed' ? b : null; })()`, `${exit} run: the bracket is closed`);
      // Flat with nothing working at the simulator: the moved exit sold the 10
      // shares and the other was cancelled (had both filled, the account would be short).
      assert.equal(done.unprotected, null, JSON.stringify(done));
    }
  });

  test('switching to another paper account, and the live account refused', async () => {
    const ids = await until(s, `(() => { const o = Array.from(document.querySelectorAll('#account-select option'));
        return o.length >= 3 ? o.map((x) => x.value) : null; })()`, 'the chooser lists the accounts');
    assert.deepEqual([...ids].sort(), [LIVE, PAPER, PAPER2].sort());
    const choose = (id) => s.run(`const sel = document.getElementById('account-select');
      sel.value = ${JSON.stringify(id)}; sel.dispatchEvent(new Event('change', { bubbles: true }));`);

    await choose(PAPER2);
    await until(s, `(async () => (await window.invoke('get_state')).state.current_account.id === '${PAPER2}')()`,
      'the state follows the switch');
    await until(s, `${text('status-text')} === '${front.label}'`, 'the status shows the connection again');
    await until(s, `${text('account-desc')}.includes('Paper')`, 'the new account is described');

    await choose(LIVE);
    await until(s, `${text('status-text')} === 'Switch failed: Blocked: ${LIVE} is a live account (enable Allow Live Accounts in config)'`,
      'the live account is refused');
    assert.equal((await state(s)).account, PAPER2);
  });

  test('the kill switch asks, then flattens and locks opening orders for the day', async () => {
    const LOCKED = 'Trading locked for today (kill switch); trading locked until 04:00 ET';
    await until(s, shown('risk-kill'), 'the kill switch is offered');
    await s.click('#risk-kill');
    await until(s, shown('risk-confirm'), 'it asks first');
    await s.click('#risk-kill-yes');
    await until(s, `${text('risk-lock')}.startsWith(${JSON.stringify(LOCKED)})`, 'the bar shows the lock');
    await until(s, `!(${shown('risk-kill')})`, 'no second lock is offered');
    await chooseSymbol(SYMBOL);
    await press(s, [KEY.ALT, 'b']);
    await until(s, `${text('ob-status')} === ${JSON.stringify('Error: ' + LOCKED)}`, 'a buy is refused');
  });

  test('the key d disconnects and empties the views', async () => {
    await press(s, 'd');
    await until(s, `${text('status-text')} === 'Disconnected'`, 'disconnected');
    assert.equal(await s.run(`return ${text('connect-btn')};`), 'Connect');
    assert.equal(await s.run(`return ${text('pos-count')} + '/' + ${text('ord-count')};`), '0/0');
    assert.equal(await s.run(`return ${text('m-equity')};`), '--');
    const r = await s.invoke('get_state');
    assert.equal(r.ok.connected, false);
  });

  test('the journal holds every report of both orders', async () => {
    assert.ok(placed.buy && placed.sell, 'both orders were placed');
    const db = path.join(dir, 'orders.db');
    const journal = execFileSync('sqlite3', ['-json', db,
      'SELECT account_id, order_id, side, status, filled_quantity FROM orders ORDER BY id'], { encoding: 'utf8' });
    const entries = JSON.parse(journal || '[]');
    for (const o of [placed.buy, placed.sell]) {
      const mine = entries.filter((e) => e.order_id === String(o.orderId));
      assert.ok(mine.length > 0, `journal rows for ${o.orderId}: ${journal}`);
      assert.ok(mine.every((e) => e.account_id === PAPER && e.side === o.side), JSON.stringify(mine));
      assert.ok(mine.some((e) => e.status === 'FILLED' && e.filled_quantity === 10), JSON.stringify(mine));
    }
    // The day's lock and the governor's decisions are kept beside the orders.
    const locks = JSON.parse(execFileSync('sqlite3', ['-json', db, 'SELECT reason FROM risk_locks'], { encoding: 'utf8' }) || '[]');
    assert.deepEqual(locks, [{ reason: 'manual' }]);
    const kinds = JSON.parse(execFileSync('sqlite3', ['-json', db, 'SELECT DISTINCT kind FROM risk_events ORDER BY kind'],
      { encoding: 'utf8' }) || '[]').map((r) => r.kind);
    assert.deepEqual(kinds, ['flatten', 'lock', 'refusal']);
  });
});
