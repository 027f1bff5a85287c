// The whole pipeline, from the wire to pixels: the real velmora-gui against
// velmora-sim's DXtrade front (https/wss) at a full watchlist's rate. The
// simulator quotes 500 symbols, 2,000 updates a second across the market; the
// account holds 40 positions (every one quoted, so the positions table moves);
// the order bar is on XYZ with the Level 2 pane and the tape open. A hotkey (F2:
// a limit buy of one share far under the market, so it never fills) is pressed
// by real X key presses (xdotool) four times a second.
//
// Reports the main-thread and whole-process CPU of the web and UI processes and
// velmora-sim's, frame gaps, X key press → the page's place_order call, X key
// press → the order at the simulator (its request trace on standard error, read
// as it comes, and the order's createdTime as the platform reports it), quote →
// order bar text (the quote's own timestamp is the simulator's clock: same
// machine), per quarter of the run to show whether the shown quote falls
// behind, and the resident memory of both window processes.
//
// Needs a Secret Service for the login (tests/gui/window/with-keyring.sh) and an
// X display (xvfb-run):
//
//   VELMORA_GUI=build/bench-page/gui/velmora-gui VELMORA_SIM=build/bench-page/tools/sim/velmora-sim \
//     tests/gui/window/with-keyring.sh xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
//     node bench/page/window_sim.mjs [--seconds 60] [--mem-every 10] [--perf FILE] [--log FILE]
//
// --log FILE keeps what the program and the simulator wrote.
import fs from 'node:fs';
import path from 'node:path';

import { onCleanup, startSession, tempHome } from '../../tests/gui/window/webdriver.mjs';
import { dxtradeLogin, dxtradeView, makeTls, startSim } from '../../tests/gui/e2e/sim.mjs';
import {
  args, burst, now, preparePage, printMemoryAndThreads, printPerf, probeResult, sleep, stats, windowProcesses, xKeys,
} from './measure.mjs';

const opt = args();
const SECONDS = Number(opt('seconds', 60));
const MEM_EVERY = Number(opt('mem-every', Math.min(10, Math.max(1, SECONDS / 10))));
const PERF = opt('perf', null);
const LOG = opt('log', null);
const SYMBOLS = 500;
const QUOTE_RATE = 2000;
const POSITIONS = 40;
const SYMBOL = 'XYZ'; // the order bar's; every symbol moves equally often
const USER = 'bench-trader';
const PASSWORD = 'bench pass';
const ACCOUNT = 'DU1234567';
const HOTKEY = 'F2';
const START_KEY = 'F9'; // bound to nothing: tells the probe that the burst begins
const SETTLE = 3000; // ms after the panes' subscriptions before the burst

if (!process.env.VELMORA_SIM) throw new Error('VELMORA_SIM is not set');
const tlsFiles = makeTls();
onCleanup(() => tlsFiles.remove());
const ca = fs.readFileSync(tlsFiles.ca);
const common = ['--dxtrade', '127.0.0.1:0', '--user', USER, '--password', PASSWORD,
  '--tls-cert', tlsFiles.cert, '--tls-key', tlsFiles.key, '--symbols', String(SYMBOLS), '--seed', '7'];

// Symbols of the 500 as the platform lists them (a look-up by first letter),
// from a still market: positions can only be given at the simulator's start.
async function marketSymbols() {
  const sim = startSim([...common, '--quote-rate', '0', '--quiet'], ['dxtrade']);
  try {
    const address = (await sim.ready).dxtrade;
    const session = await dxtradeLogin(address, USER, PASSWORD, ca);
    const found = new Set([SYMBOL]);
    for (const letter of 'ABCDEFGHIJKLMNOPQRSTUVWYZ') {
      const r = await session.request(`/api/suggest/multiasset?text=${letter}`);
      for (const s of JSON.parse(r.text).root.suggests) if (s.name.startsWith(letter)) found.add(s.name);
      if (found.size >= POSITIONS) break;
    }
    return [...found].slice(0, POSITIONS);
  } finally {
    sim.stop();
  }
}

// Each press's order is the first one not yet taken from (nearly) its time
// on, so that an order more than the presses (seen once, on a starved
// machine) does not shift every pairing after it. The slack is for two clocks
// a few ms apart; presses are 250 ms apart.
function afterPress(presses, times) {
  const out = [];
  let j = 0;
  for (const p of presses) {
    while (j < times.length && times[j] < p - 50) j++;
    if (j === times.length) break;
    out.push(times[j++] - p);
  }
  return out;
}

const held = await marketSymbols();
if (held.length < POSITIONS) throw new Error(`only ${held.length} symbols found`);
const sim = startSim([...common, '--quote-rate', String(QUOTE_RATE), '--cash', '10000000',
  ...held.flatMap((s, i) => ['--position', `${ACCOUNT}:${s}:${100 * (1 + (i % 5))}:50.00`])], ['dxtrade']);

// The simulator's request trace, each line stamped as it arrives.
const trace = [];
let partial = '';
sim.child.stderr.on('data', (d) => {
  const at = now();
  const lines = (partial + d).split('\n');
  partial = lines.pop();
  for (const line of lines) trace.push([at, line]);
});
const traced = (re) => trace.find(([, l]) => re.test(l));

const address = (await sim.ready).dxtrade;
const home = tempHome();
const dir = path.join(home.home, '.config', 'velmora');
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(dir, 'config.toml'), [
  '[broker]', 'broker_type = "dxtrade"', `base_url = "https://localhost:${address.split(':').pop()}"`,
  `tls_ca_file = ${JSON.stringify(tlsFiles.ca)}`,
  // Moved into the keyring at start-up.
  `username = ${JSON.stringify(USER)}`, `password = ${JSON.stringify(PASSWORD)}`, '',
  '[account]', `id = "${ACCOUNT}"`, 'allow_live = false', '',
  '[[hotkeys]]', `key = "${HOTKEY}"`, 'action = "limit_buy"', 'quantity = 1.0', 'price_offset = -50.0', ''].join('\n'));

const s = await startSession({ env: home.env });
try {
  await preparePage(s);
  // Everything the page does until the burst is set going now: WebKitWebDriver
  // may not answer while the market streams in. Once connected, the order bar
  // takes the symbol (which subscribes its quote, book and prints); the probe
  // starts at the start key.
  await s.run(`const probe = window.__probe;
    probe.watchLine(${JSON.stringify(SYMBOL)});
    window.addEventListener('keydown', (e) => {
      if (e.key === ${JSON.stringify(START_KEY)} && !probe.running) probe.schedule(0, ${SECONDS * 1000});
    }, true);
    setTimeout(async () => {
      document.getElementById('connect-btn').click();
      while (!document.getElementById('status-dot').classList.contains('connected'))
        await new Promise((r) => setTimeout(r, 50));
      const f = document.getElementById('ob-symbol');
      f.value = ${JSON.stringify(SYMBOL)};
      f.dispatchEvent(new Event('input', { bubbles: true }));
      f.blur();
    }, 0);`);
  const { gui, web } = windowProcesses(s);
  const xdo = xKeys(gui.pid);

  const readyBy = Date.now() + 120_000;
  while (!(traced(/PUT \/api\/marketdepth -> 200/) && traced(/PUT \/api\/timeandsale -> 200/))) {
    if (Date.now() > readyBy) throw new Error(`the panes were not subscribed:\n${sim.log().slice(-3000)}\n${s.stderr().slice(-3000)}`);
    await sleep(100);
  }
  await sleep(SETTLE);
  xdo.stdin.write(`key ${START_KEY}\n`);
  await sleep(50);
  const traceFrom = trace.length;
  const run = await burst({
    xdo, key: HOTKEY, seconds: SECONDS, memEvery: MEM_EVERY, web, gui, others: { sim: sim.child.pid }, perf: PERF,
  });
  const { presses, cpu, tStart, wall } = run;
  // Quotes stop, so that the driver answers and the page catches up.
  process.kill(sim.child.pid, 'SIGSTOP');

  const r = await probeResult(s);
  // The orders' own time at the platform (its clock, in ms), asked as a second client.
  process.kill(sim.child.pid, 'SIGCONT');
  const view = await dxtradeView(address, ACCOUNT, USER, PASSWORD, ca, 60_000);
  const created = view.working.filter((o) => o.symbol === SYMBOL).sort((a, b) => Number(a.id) - Number(b.id)).map((o) => o.created);
  const sent = presses.length;
  if (LOG) fs.writeFileSync(LOG, `--- program ---\n${s.stderr()}\n--- velmora-sim ---\n${sim.log()}`);
  const orders = trace.slice(traceFrom).filter(([, l]) => /\] order \d+ BUY .* LIMIT -> /.test(l)).map(([at]) => at);
  const keyToInvoke = stats(afterPress(presses, r.orderTimes));
  const keyToSim = stats(afterPress(presses, orders));
  const keyToCreated = stats(afterPress(presses, created));
  const g = stats(r.gaps);
  const lag = r.lineLag.filter(([at]) => at >= tStart && at <= tStart + wall * 1000);
  const q = stats(lag.map(([, v]) => v));
  const quarter = (k) => stats(lag.filter(([at]) => Math.floor((at - tStart) / (wall * 250)) === k).map(([, v]) => v));
  const q1 = quarter(0);
  const q4 = quarter(3);
  const f = (v) => (Number.isNaN(v) ? '-' : v.toFixed(0));
  const ms = (v) => (Number.isNaN(v) ? '-' : v.toFixed(1));
  const pc = (v) => `${(v * 100).toFixed(0)} %`;
  console.log(`velmora-sim: ${SYMBOLS} symbols, ${QUOTE_RATE} quote updates/s, ${POSITIONS} positions; order bar, Level 2 and tape on ${SYMBOL}; ${SECONDS} s`);
  console.log('| web / UI main thread CPU | web / UI process CPU, all threads | velmora-sim CPU | frame gap p50 / p95 / max (ms) | X key → place_order p50 / p95 (ms) | X key → order at the simulator p50 / p95 (ms): trace, createdTime | quote → text p50 / p95 / max (ms) | quote lag p95 / max, first → last quarter (ms) | RSS web / UI (MiB, start → end, max) |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  const span = (i) => {
    const v = run.mem.map((m) => m[i]);
    return `${f(v[0])} → ${f(v[v.length - 1])}, ${f(Math.max(...v))}`;
  };
  console.log(`| ${pc(cpu.webMain)} / ${pc(cpu.uiMain)} | ${pc(cpu.webAll)} / ${pc(cpu.uiAll)} | ${pc(cpu.others.sim)} | ${f(g.p50)} / ${f(g.p95)} / ${f(g.max)} | ${ms(keyToInvoke.p50)} / ${ms(keyToInvoke.p95)} (${r.orderTimes.length} of ${sent}) | ${ms(keyToSim.p50)} / ${ms(keyToSim.p95)}, ${f(keyToCreated.p50)} / ${f(keyToCreated.p95)} (${orders.length}, ${created.length} of ${sent}) | ${f(q.p50)} / ${f(q.p95)} / ${f(q.max)} (n=${q.n}) | ${f(q1.p95)} / ${f(q1.max)} → ${f(q4.p95)} / ${f(q4.max)} | ${span(1)} / ${span(2)} |`);
  console.log('Quote → text by quarter of the run, p50 / p95 / max (ms): ' +
    [0, 1, 2, 3].map((k) => { const v = quarter(k); return `${f(v.p50)} / ${f(v.p95)} / ${f(v.max)} (n=${v.n})`; }).join(' → '));
  // The k-th place_order call is the k-th order the platform lists (the same count).
  const callToCreated = created.slice(0, r.orderDates.length).map((t, i) => t - r.orderDates[i]);
  const c = stats(callToCreated);
  console.log(`place_order → createdTime at the simulator (the page's Date.now() to the platform's clock) p50 / p95 / min (ms): ${f(c.p50)} / ${f(c.p95)} / ${f(Math.min(...callToCreated))}`);
  console.log(`Tape rows at the end: ${r.tapeRows}. Clocks at the end against the wall clock: the page's ${ms(r.clockDrift)} ms, the benchmark's ${ms(now() - Date.now())} ms`);
  printMemoryAndThreads(run);
  if (PERF) printPerf(PERF);
} finally {
  await s.end();
  sim.stop();
  home.remove();
}
