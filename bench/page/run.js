'use strict';

// Page benchmark in headless Chromium: whole-state "state-update" events at
// fixed rates (the reference state, one price moving per event), delivered as
// JSON text through the shell's own bridge script, while a hotkey is pressed
// every 250 ms. The order bar's symbol has the Level 2 pane and the tape open:
// each market tick also sends its whole book ("depth-update") and one print
// ("time-and-sales"), by default as often as the states come (every tick on the
// watched symbol, the most a simulated market sends), or at --market-rate
// (0: the panes stay empty). Reports main-thread busy share, frame gaps,
// hotkey keydown → place_order call, quote emission → order bar text and book
// emission → ladder text.
//
//   NODE_PATH=<dir with playwright-core> node bench/page/run.js [--rates 20,50,100] [--seconds 10] [--market-rate same|N]
//     [--assets DIR] [--trace FILE] (a Chromium trace of each measured run, FILE.<rate>.json)

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../..');
const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? acc.concat([[a.slice(2), all[i + 1]]]) : acc), []),
);
const RATES = (args.rates || '20,50,100').split(',').map(Number);
const SECONDS = Number(args.seconds || 10);
// --feed shell (default): states delivered as the window's event sink does (one
// delivery in flight, superseded states replaced, kept members named, see
// feeder.js); --feed all: every state whole as JSON text the moment it is made.
const FEED = args.feed || 'shell';
if (FEED !== 'shell' && FEED !== 'all') throw new Error('--feed is shell or all');
const ASSETS = path.resolve(args.assets || process.env.VELMORA_PAGE_ASSETS || path.join(ROOT, 'gui/assets'));
const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const ORIGIN = 'http://app.test';
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline';";
const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
const MOVING = 20; // symbols S0000..S0019 take turns; S0000 is in the order bar
const WATCHED = 'S0000';
const MARKET_RATE = args['market-rate'] || 'same';
const MARKET = {
  symbol: WATCHED,
  levels: 10, // per side, as the simulator's books
  makers: ['NSDQ', 'ARCA', 'EDGX'],
  exchanges: ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX'],
};

const ANSWERS = {
  get_hotkeys: [{ key: 'F2', action: 'limit_buy', quantity: 1, price_offset: 0.05 }],
  get_config: {
    broker_type: 'dxtrade', base_url: 'https://dx.example.test', username: 'u', password: 'p',
    gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null,
  },
  get_state: { connected: false, account: null, state: null },
  get_version: 'bench',
  get_short_locate_destinations: [],
  search_symbol: { symbol: WATCHED, description: 'Company 0 Inc.', borrow_status: 'ETB' },
  place_order: 'OK',
};

// Stands in for WebKit's script message channel: answers arrive as JSON text,
// as the native side sends them, and bridge.js parses them.
function fakeChannel(answers) {
  window.webkit = {
    messageHandlers: {
      velmora: {
        postMessage(msg) {
          const v = Object.prototype.hasOwnProperty.call(answers, msg.command) ? answers[msg.command] : null;
          return Promise.resolve(JSON.stringify(v));
        },
      },
    },
  };
}

function stats(list) {
  if (list.length === 0) return { n: 0, p50: NaN, p95: NaN, max: NaN };
  const s = list.slice().sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return { n: s.length, p50: at(0.5), p95: at(0.95), max: s[s.length - 1] };
}

// [before bid, between bid and timestamp, after timestamp] of the text for
// each moving symbol: the whole state (feed "all") or its prices member
// (feed "shell", which also gets the other members' texts).
function splitTexts(state) {
  const parts = [];
  const bases = [];
  for (let k = 0; k < MOVING; k++) {
    const sym = 'S' + String(k).padStart(4, '0');
    const copy = JSON.parse(JSON.stringify(state));
    const q = copy.prices[sym];
    bases.push(Math.round(q.bid * 100) / 100);
    q.bid = 987654.125;
    q.timestamp = 4102444800123;
    const text = JSON.stringify(FEED === 'all' ? copy : copy.prices);
    const [a, rest] = text.split('987654.125');
    const [b, c] = rest.split('4102444800123');
    parts.push([a, b, c]);
  }
  const feed = { mode: FEED, parts, bases };
  if (FEED === 'shell') {
    const { current_account, accounts, metrics, connected, status } = state;
    feed.head = JSON.stringify({ current_account, accounts, metrics });
    feed.tail = JSON.stringify({ connected, status });
    feed.members = {};
    for (const name of ['positions', 'orders', 'instruments', 'short_locate_requests']) {
      feed.members[name] = JSON.stringify(state[name]);
    }
  }
  return feed;
}

async function main() {
  const state = JSON.parse(fs.readFileSync(path.join(ROOT, 'bench/data/state.json'), 'utf8'));
  const feed = splitTexts(state);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1400, height: 800 }, locale: 'en-US' });
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    let file;
    if (url.pathname === '/bench-feeder.js') file = path.join(__dirname, 'feeder.js');
    else file = path.join(ASSETS, url.pathname === '/' ? 'index.html' : url.pathname.slice(1));
    const type = TYPES[path.extname(file)];
    if (!type || !file.startsWith(ASSETS + path.sep) && !file.startsWith(__dirname) || !fs.existsSync(file)) {
      return route.fulfill({ status: 404, body: 'not found', contentType: 'text/plain' });
    }
    return route.fulfill({
      status: 200,
      body: fs.readFileSync(file),
      headers: { 'Content-Type': type, 'Content-Security-Policy': CSP, 'X-Content-Type-Options': 'nosniff' },
    });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(fakeChannel, ANSWERS);
  await page.addInitScript({ content: fs.readFileSync(path.join(ROOT, 'gui/src/window/bridge.js'), 'utf8') });
  await page.addInitScript({ content: fs.readFileSync(path.join(__dirname, 'probe.js'), 'utf8') });
  await page.goto(ORIGIN + '/index.html');
  await page.waitForFunction(() => document.getElementById('hotkey-splash').classList.contains('hidden'), null, { timeout: 20000 });

  const emit = (name, text) => page.evaluate(([n, t]) => window.__velmoraEmit([[n, t]]), [name, text]);
  await emit('connection-status', JSON.stringify({ connected: true, account: 'A1', status: 'Connected' }));
  await emit('state-update', JSON.stringify({ state }));
  await page.locator('#ob-symbol').fill(WATCHED);
  await page.keyboard.press('Enter');
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.evaluate((sym) => window.__probe.watch(sym), WATCHED);
  await page.evaluate(() => window.__probe.watchLadder());
  if (MARKET_RATE !== '0') {
    await page.waitForFunction(() => !document.getElementById('ladder-pane').classList.contains('hidden'), null, { timeout: 20000 });
  }
  await page.evaluate((f) => {
    window.__feeder = new Worker('/bench-feeder.js');
    window.__feeder.onmessage = (e) => {
      const m = e.data;
      if (m.best !== undefined) window.__probe.noteDepth(m.best, m.sent);
      if (m.delivery !== undefined) {
        window.__velmoraDeliver(JSON.parse(m.delivery));
        window.__feeder.postMessage({ delivered: true });
        return;
      }
      window.__velmoraEmit([[m.name, m.text]]);
    };
    window.__feed = f;
  }, feed);

  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async (name) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name).value;

  const results = [];
  for (const rate of RATES) {
    const marketRate = MARKET_RATE === 'same' ? rate : Number(MARKET_RATE);
    const market = marketRate > 0 ? { ...MARKET, rate: marketRate, base: Math.round(state.prices[WATCHED].bid * 100) / 100 } : null;
    await page.evaluate((r) => window.__feeder.postMessage(Object.assign({ rate: r[0], count: r[0] * r[1], market: r[2] }, window.__feed)),
      [rate, SECONDS + 1, market]);
    await page.waitForTimeout(1000); // warm-up
    await page.evaluate(() => window.__probe.start());
    if (args.trace) await browser.startTracing(page, { path: args.trace + '.' + rate + '.json', categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.invalidationTracking', 'blink', 'cc', 'benchmark'] });
    const busy0 = await metric('TaskDuration');
    const t0 = Date.now();
    while (Date.now() - t0 < SECONDS * 1000) {
      await page.keyboard.press('F2');
      await page.waitForTimeout(250);
    }
    const busy1 = await metric('TaskDuration');
    if (args.trace) await browser.stopTracing();
    const wall = (Date.now() - t0) / 1000;
    const heap = await metric('JSHeapUsedSize');
    const r = JSON.parse(await page.evaluate(() => window.__probe.stop()));
    // The feeder stops by itself; this waits for the page to take in what is queued.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)), null);
    await page.waitForTimeout(1000);
    results.push({
      rate,
      busy: (busy1 - busy0) / wall,
      gaps: stats(r.gaps),
      key: stats(r.keyToOrder),
      quote: stats(r.quoteToText),
      marketRate,
      depth: stats(r.depthToText),
      tapeRows: r.tapeRows,
      heapMiB: heap / 1048576,
    });
  }
  await browser.close();
  if (errors.length) console.error('page errors:', errors);

  const f = (v) => (Number.isNaN(v) ? '-' : v.toFixed(0));
  console.log('| updates/s | books + prints/s | main thread busy | frame gap p50 / p95 / max (ms) | keydown → place_order p50 / p95 (ms) | quote → text p50 / p95 / max (ms) | book → ladder p50 / p95 / max (ms) | tape rows | JS heap (MiB) |');
  console.log('|---|---|---|---|---|---|---|---|---|');
  for (const r of results) {
    console.log(
      `| ${r.rate} | ${r.marketRate} | ${(r.busy * 100).toFixed(0)} % | ${f(r.gaps.p50)} / ${f(r.gaps.p95)} / ${f(r.gaps.max)} | ` +
        `${r.key.p50.toFixed(1)} / ${r.key.p95.toFixed(1)} (n=${r.key.n}) | ${f(r.quote.p50)} / ${f(r.quote.p95)} / ${f(r.quote.max)} | ` +
        `${f(r.depth.p50)} / ${f(r.depth.p95)} / ${f(r.depth.max)} | ${r.tapeRows} | ${r.heapMiB.toFixed(0)} |`,
    );
  }
  if (args.json) fs.writeFileSync(args.json, JSON.stringify(results, null, 1));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
