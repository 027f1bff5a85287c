'use strict';

// Runs the page in headless Chromium with the same bytes, content types and
// content security policy the program serves, and a scripted stand-in for the
// native bridge (window.invoke / window.listen) that records every call.

const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const ASSETS = process.env.VELMORA_PAGE_ASSETS || path.resolve(__dirname, '../../gui/assets');
const CHROMIUM = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';
const ORIGIN = 'http://app.test';
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline';";
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};
const TEST_TIMEOUT_MS = 120000;
// Every page starts at this instant (UTC) with the clock stopped; tests move it.
const T0 = Date.parse('2024-03-04T15:00:00Z');

const DEFAULT_RESPONSES = {
  get_hotkeys: { value: [] },
  get_config: {
    value: {
      broker_type: 'dxtrade',
      base_url: 'https://dx.example.test',
      username: 'trader',
      password: 'secret',
      gateway_address: '',
      client_id: null,
      account_id: '',
      allow_live: false,
      theme: null,
    },
  },
  get_state: { value: { connected: false, account: null, state: null } },
  get_version: { value: '0.9.360 (6059ce93)' },
  get_short_locate_destinations: { value: [] },
};

async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60000,
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Installed before the page's own script runs, on every load of the page. The
// scripted answers travel in the query string of the page's address, which the
// page itself never reads.
function fakeBridge(origin) {
  if (location.origin !== origin) return;
  const responses = JSON.parse(new URLSearchParams(location.search).get('bridge') || '{}');
  const calls = [];
  const listeners = {};
  const held = [];
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__bridge = {
    calls,
    responses,
    held,
    emit(event, payload) {
      for (const handler of (listeners[event] || []).slice()) handler({ event, payload: clone(payload) });
    },
    // Settles the oldest held call of `command`.
    release(command, outcome) {
      const i = held.findIndex((h) => h.command === command);
      if (i < 0) throw new Error('no held call of ' + command);
      const [h] = held.splice(i, 1);
      if ('error' in outcome) h.reject(outcome.error);
      else h.resolve(clone(outcome.value === undefined ? null : outcome.value));
    },
  };
  window.invoke = (command, args) => {
    calls.push({ command, args: clone(args) });
    const r = Object.prototype.hasOwnProperty.call(responses, command) ? responses[command] : { value: null };
    if (r.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
    if ('error' in r) return Promise.reject(r.error);
    return Promise.resolve(clone(r.value === undefined ? null : r.value));
  };
  window.listen = (event, handler) => {
    (listeners[event] = listeners[event] || []).push(handler);
    return () => {
      const list = listeners[event] || [];
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  };
}

async function serve(route) {
  const url = new URL(route.request().url());
  if (url.origin !== ORIGIN) return route.abort();
  const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
  const type = CONTENT_TYPES[path.extname(name)];
  const file = path.join(ASSETS, name);
  if (!type || name.includes('/') || !fs.existsSync(file)) {
    return route.fulfill({ status: 404, body: 'not found', contentType: 'text/plain' });
  }
  return route.fulfill({
    status: 200,
    body: fs.readFileSync(file),
    headers: {
      'Content-Type': type,
      'Content-Security-Policy': CSP,
      'X-Content-Type-Options': 'nosniff',
    },
  });
}

// One browser with one tab; every open() loads the page afresh in that tab with
// the clock stopped at T0 (a new tab costs a renderer process, a reload does not).
class Session {
  static async start() {
    const s = new Session();
    s.browser = await launch();
    s.context = await s.browser.newContext({ timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1400, height: 800 } });
    // Generous limits: the machine is shared with compilers and other suites.
    s.context.setDefaultTimeout(15000);
    s.context.setDefaultNavigationTimeout(30000);
    await s.context.route('**/*', serve);
    await s.context.clock.install({ time: T0 });
    await s.context.clock.pauseAt(T0);
    s.page = await s.context.newPage();
    s.problems = [];
    s.consoleErrors = [];
    s.page.on('pageerror', (e) => s.problems.push('page error: ' + e.message));
    s.page.on('console', (m) => {
      if (m.type() === 'error') s.consoleErrors.push(m.text());
    });
    await s.page.addInitScript(fakeBridge, ORIGIN);
    return s;
  }

  // Loads the page. `responses` overrides the bridge's answers ({value},
  // {error} or {hold: true}); the start-up overlay is dismissed unless
  // `keepSplash` is set.
  async open(opts = {}) {
    this.problems.splice(0);
    this.consoleErrors.splice(0);
    await this.page.clock.setSystemTime(T0);
    const responses = Object.assign({}, DEFAULT_RESPONSES, opts.responses || {});
    await this.page.goto(ORIGIN + '/index.html?bridge=' + encodeURIComponent(JSON.stringify(responses)));
    const t = new PageUnderTest(this.page, this.problems, this.consoleErrors);
    if (!(responses.get_state && responses.get_state.hold)) {
      await this.page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'get_state'));
      await t.settle();
      if (!opts.keepSplash) await t.advance(4300);
    }
    return t;
  }

  async close() {
    await this.browser.close();
  }
}

class PageUnderTest {
  constructor(page, problems, consoleErrors) {
    this.page = page;
    this.problems = problems;
    this.consoleErrors = consoleErrors;
  }

  // Console errors so far (a test that expects some takes them).
  takeConsoleErrors() {
    return this.consoleErrors.splice(0);
  }

  // Lets every pending promise reaction of the page run: waits for one task
  // (a message-channel task, which the stopped clock does not hold back), then
  // draws the frame the page has asked for, as the next animation frame would
  // (the stopped clock holds animation frames back too).
  async settle() {
    await this.page.evaluate(async () => {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      });
      const scheduler = await import('/scheduler.js');
      scheduler.flushRender();
    });
  }

  async advance(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  async calls(command) {
    const all = await this.page.evaluate(() => window.__bridge.calls);
    return command ? all.filter((c) => c.command === command) : all;
  }

  async clearCalls() {
    await this.page.evaluate(() => window.__bridge.calls.splice(0));
  }

  async respond(command, outcome) {
    await this.page.evaluate(([c, o]) => {
      window.__bridge.responses[c] = o;
    }, [command, outcome]);
  }

  async release(command, outcome) {
    await this.page.evaluate(([c, o]) => window.__bridge.release(c, o), [command, outcome]);
    await this.settle();
  }

  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload === undefined ? null : payload]);
    await this.settle();
  }

  async connected(state) {
    await this.emit('connection-status', { connected: true, account: null, status: 'Connected' });
    if (state) await this.emit('state-update', { state });
  }

  async text(selector) {
    return this.page.locator(selector).innerText();
  }

  async textContent(selector) {
    return this.page.locator(selector).evaluate((n) => n.textContent);
  }

  async visible(selector) {
    return this.page.locator(selector).isVisible();
  }

  // Not marked hidden itself (it may still sit inside a hidden container).
  async shown(selector) {
    return this.page.locator(selector).evaluate((n) => !n.classList.contains('hidden'));
  }

  async classes(selector) {
    return this.page.locator(selector).evaluate((n) => Array.from(n.classList).sort());
  }

  // Rows of a table body as arrays of cell texts.
  async rows(bodySelector) {
    return this.page.locator(bodySelector).evaluate((b) =>
      Array.from(b.rows).map((r) => Array.from(r.cells).map((c) => c.textContent)),
    );
  }

  async press(key) {
    await this.page.keyboard.press(key);
    await this.settle();
  }

  async click(selector) {
    await this.page.locator(selector).click();
    await this.settle();
  }

  async fill(selector, value) {
    await this.page.locator(selector).fill(value);
    await this.settle();
  }

  async blur() {
    await this.page.evaluate(() => document.activeElement && document.activeElement.blur());
  }

  assertClean() {
    assert.deepEqual(this.problems, [], 'page errors');
    assert.deepEqual(this.consoleErrors, [], 'console errors');
  }
}

// An application state as the shell sends it, with the given members replaced.
function appState(over = {}) {
  return Object.assign(
    {
      current_account: null,
      accounts: [],
      metrics: null,
      positions: [],
      orders: [],
      instruments: [],
      prices: {},
      connected: true,
      status: 'Connected',
      short_locate_requests: [],
    },
    over,
  );
}

// One browser per test file, the page loaded afresh for every test. Tests get
// a time limit each, so that a page that hangs fails its test instead of the run.
function usePage(test, opts = {}) {
  const { before, after, beforeEach, afterEach } = test;
  const ctx = { session: null, t: null };
  before(async () => {
    ctx.session = await Session.start();
  });
  after(async () => {
    if (ctx.session) await ctx.session.close();
  });
  beforeEach(async () => {
    ctx.t = await ctx.session.open(opts.page || {});
  });
  afterEach(async () => {
    const t = ctx.t;
    ctx.t = null;
    if (t) {
      await t.settle();
      t.assertClean();
    }
  });
  ctx.open = async (o) => {
    ctx.t = await ctx.session.open(o);
    return ctx.t;
  };
  ctx.it = (name, fn) => test.it(name, { timeout: TEST_TIMEOUT_MS }, fn);
  return ctx;
}

module.exports = { Session, appState, usePage, T0, ASSETS };
