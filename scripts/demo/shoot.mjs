// The demo without a display: drives the real window as a user would (the
// key "c" to connect, the order bar and a hotkey to trade), waits until the
// market visibly moves (figures, Level 2 and tape) and saves a screenshot of
// the virtual display.
//   node shoot.mjs GUI SCREENSHOT [velmora-gui arguments...]
import { execFileSync } from 'node:child_process';

import { KEY, startSession } from '../../tests/gui/window/webdriver.mjs';

const [gui, shot, ...args] = process.argv.slice(2);

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `expr` (a page expression) until it is truthy; its last value.
async function until(s, expr, what, timeout = 60_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await s.run(`return (${expr});`);
    if (v) return v;
    if (Date.now() > end) throw new Error(`demo: gave up waiting until ${what}`);
    await sleep(200);
  }
}

const text = (id) => `(document.getElementById('${id}').textContent || '')`;

async function trade(s) {
  // A symbol the account holds, or else one the market surely quotes.
  const symbol = await until(s, `(() => {
      const cell = document.querySelector('#positions-body tr td');
      return cell && cell.textContent !== '?' ? cell.textContent : null;
    })()`, 'a position is shown', 20_000).catch(() => 'XYZ');
  await s.type('#ob-symbol', symbol + KEY.ENTER);
  // A market order for 100 from the order bar, which fills.
  await s.run(`
    const type = document.getElementById('ob-type');
    type.value = 'MARKET';
    type.dispatchEvent(new Event('change', { bubbles: true }));
    document.getElementById('ob-qty').value = '100';`);
  await s.click('#ob-send');
  await until(s, `${text('ob-status')} === 'Order sent'`, 'the market order was sent', 20_000);
  // The default hotkey Shift+! bids for one share at the bid: a working order.
  await until(s, `${text('ob-quote')} !== ''`, `${symbol} is quoted`, 20_000);
  await s.run(`document.activeElement.blur();`);
  await s.keys([KEY.SHIFT, '!']);
  await until(s, `${text('ob-status')}.startsWith('Bought')`, 'the hotkey order was sent', 20_000);
  // A risk-sized market entry with its stop 20 cents under the bid: the
  // orders table shows the bracket, its stop and target beneath the entry.
  await s.run(`
    const type = document.getElementById('ob-type');
    type.value = 'MARKET';
    type.dispatchEvent(new Event('change', { bubbles: true }));`);
  const bid = await s.invoke('get_state').then((r) => {
    const q = r.ok && r.ok.state && r.ok.state.prices ? r.ok.state.prices[symbol] : null;
    return q && q.bid ? q.bid : null;
  }).catch(() => null);
  if (bid) {
    await s.run(`document.getElementById('ob-risk-stop').value = '${(bid - 0.2).toFixed(2)}';
      document.getElementById('ob-risk').value = '50';`);
    await s.click('#ob-send');
    await until(s, `${text('ob-status')}.startsWith('BUY ')`, 'the bracket was sent', 20_000);
    console.log(`demo: ${await s.run(`return ${text('ob-status')};`)}`);
  }
}

// The Level 2 pane and the tape follow the order bar's symbol; the picture is
// taken once both have moved.
async function panesLive(s) {
  const book = `Array.from(document.querySelectorAll('#ladder-bids-body tr, #ladder-asks-body tr'))
    .map((tr) => tr.textContent).join('|')`;
  const first = await until(s, `(() => { const b = ${book}; return /\\d\\.\\d\\d/.test(b) ? b : null; })()`,
    'the ladder shows the book', 20_000);
  await until(s, `${book} !== ${JSON.stringify(first)}`, 'the ladder moved', 20_000);
  await until(s, `document.querySelectorAll('#tape-body tr').length >= 5`, 'the tape shows prints', 30_000);
}

let s;
let status = 0;
try {
  s = await startSession({ binary: gui, args });
  // The whole virtual screen, so that the screenshot is the window.
  await s.setRect({ x: 0, y: 0, width: 1280, height: 800 });
  await until(s, `document.getElementById('hotkey-splash').classList.contains('hidden')`,
    'the hotkey overlay closed');
  await s.keys('c');
  await until(s, `document.getElementById('status-dot').classList.contains('connected')`, 'connected');
  console.log(`demo: connected (${await s.run(`return ${text('account-desc')};`)})`);
  try {
    await trade(s);
  } catch (e) {
    console.error(`demo: trading from the page did not work out: ${e.message}`);
  }
  // Prices move: the equity and open P&L figures change under our eyes.
  const figures = `${text('m-equity')} + ' ' + ${text('m-openpl')}`;
  const first = await s.run(`return ${figures};`);
  await until(s, `${figures} !== ${JSON.stringify(first)}`, 'the metrics moved');
  const second = await s.run(`return ${figures};`);
  await until(s, `${figures} !== ${JSON.stringify(second)}`, 'the metrics moved again');
  await until(s, `${text('last-update')}.startsWith('Updated')`, 'the footer shows the update time');
  try {
    await panesLive(s);
  } catch (e) {
    console.error(`demo: the Level 2 pane and tape did not come alive: ${e.message}`);
  }
  await s.run(`if (document.activeElement) document.activeElement.blur();`);
  execFileSync('import', ['-window', 'root', shot]);
  console.log(`demo: screenshot of the connected demo saved to ${shot}`);
} catch (e) {
  console.error(e.message);
  if (s) console.error(s.stderr().split('\n').slice(-30).join('\n'));
  status = 1;
} finally {
  if (s) await s.end();
}
process.exit(status);
