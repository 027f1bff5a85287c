// A small WebDriver client and harness for driving the real velmora-gui through
// WebKitWebDriver. Every process a session starts is killed when the session
// ends, when the test process exits or when it is told to stop.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const GUI = process.env.VELMORA_GUI;
// WebDriver codes of the modifier and special keys the tests press.
export const KEY = { SHIFT: '\uE008', CONTROL: '\uE009', ALT: '\uE00A', ENTER: '\uE007', ESCAPE: '\uE00C' };
const DRIVER = process.env.VELMORA_WEBDRIVER || 'WebKitWebDriver';
// Upper bounds only: a loaded 2-core machine running sanitizer builds side by
// side can take many seconds for what is instant on an idle one.
const SHORT = 30_000;

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A fresh HOME (and XDG directories inside it) for one program run, removed
// by `remove()` or when the test process ends.
export function tempHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-window-'));
  // The engine's helper processes outlive a closed window for a moment and
  // may still write below HOME; try again for a little while.
  const remove = () => {
    const end = Date.now() + 5000;
    for (;;) {
      try {
        fs.rmSync(home, { recursive: true, force: true });
        return;
      } catch (e) {
        if (Date.now() > end) throw e;
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
      }
    }
  };
  const forget = onCleanup(remove);
  return {
    home,
    env: {
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
    },
    remove() {
      remove();
      forget();
    },
  };
}

// The environment every window process gets: no session bus unless the caller
// provides one, no accessibility bus, and no leak report from system libraries.
export function windowEnv(extra = {}) {
  const env = { ...process.env };
  delete env.VELMORA_DEBUG;
  env.NO_AT_BRIDGE = '1';
  env.ASAN_OPTIONS = 'detect_leaks=0';
  env.VELMORA_AUTOMATION = '1';
  env.MESA_SHADER_CACHE_DISABLE = 'true';
  if (!env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent';
  return { ...env, ...extra };
}

function processTable() {
  const table = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] !== 'Z') table.push({ pid: Number(entry), ppid: Number(fields[1]), comm });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

// Every live process below `pid`, children before their parents' parents.
function descendants(pid) {
  const table = processTable();
  const out = [];
  const walk = (p) => {
    for (const c of table.filter((x) => x.ppid === p)) {
      walk(c.pid);
      out.push(c);
    }
  };
  walk(pid);
  return out;
}

// Kills `pid` and everything it started, and waits (briefly) until they are gone.
export function killTree(pid) {
  const victims = [...descendants(pid), { pid }];
  for (const p of victims) {
    try { process.kill(p.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  const end = Date.now() + 2000;
  while (Date.now() < end && victims.some((p) => fs.existsSync(`/proc/${p.pid}/stat`) &&
         !/\) Z /.test(fs.readFileSync(`/proc/${p.pid}/stat`, 'utf8')))) {
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
  }
}

// Processes this test started are killed when it ends, however it ends.
const cleanups = new Set();
export function onCleanup(fn) {
  cleanups.add(fn);
  return () => cleanups.delete(fn);
}
function runCleanups() {
  for (const fn of cleanups) {
    try { fn(); } catch { /* best effort */ }
  }
  cleanups.clear();
}
process.once('exit', runCleanups);
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.once(sig, () => {
    runCleanups();
    process.exit(128 + os.constants.signals[sig]);
  });
}

class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value && value.error}: ${value && value.message}`);
    this.status = status;
    this.error = value && value.error;
  }
}

export class Session {
  constructor(driver, base, id) {
    this.driver = driver;
    this.base = base;
    this.id = id;
  }

  async cmd(method, route, body, timeout = SHORT + 5_000) {
    let res;
    let json;
    try {
      res = await fetch(`${this.base}/session/${this.id}${route}`, {
        method,
        headers: { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(timeout),
      });
      json = await res.json();
    } catch (e) {
      // An aborted fetch throws a bare DOMException, which the test runner prints as {}.
      throw new Error(`WebDriver ${method} ${route}: ${e.name === 'TimeoutError' ? `no answer within ${timeout} ms` : e}`);
    }
    if (!res.ok) throw new WebDriverError(res.status, json.value);
    return json.value;
  }

  // Runs `body` as an async function in the page and returns its JSON-able value.
  async run(body, ...args) {
    return this.cmd('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
               (async () => { ${body} })().then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
      args,
    }).then((v) => {
      if (v && 'err' in v) throw new Error(`page script failed: ${v.err}`);
      return v && v.ok;
    });
  }

  // invoke(command, args) in the page: { ok: result } or { err: rejection }.
  async invoke(command, args) {
    return this.cmd('POST', '/execute/async', {
      script: `const done = arguments[2];
               window.invoke(arguments[0], arguments[1]).then(
                 (v) => done({ ok: JSON.stringify(v === undefined ? null : v) }),
                 (e) => done({ err: e, type: typeof e }));`,
      args: [command, args === undefined ? null : args],
    }).then((v) => ('ok' in v ? { ok: JSON.parse(v.ok) } : { err: v.err, type: v.type }));
  }

  // Element interaction as a user does it: real clicks and key presses.
  async find(css) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return Object.values(v)[0];
  }
  async click(css) { return this.cmd('POST', `/element/${await this.find(css)}/click`, {}); }
  async type(css, text) { return this.cmd('POST', `/element/${await this.find(css)}/value`, { text }); }

  // Presses keys on whatever has the focus. Each entry is a key ('c', or a
  // WebDriver key code such as KEY.ALT) or a list of keys held together.
  async keys(...presses) {
    const actions = [];
    for (const p of presses) {
      const held = Array.isArray(p) ? p : [p];
      for (const k of held) actions.push({ type: 'keyDown', value: k });
      for (const k of [...held].reverse()) actions.push({ type: 'keyUp', value: k });
    }
    await this.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.cmd('DELETE', '/actions');
  }

  title() { return this.cmd('GET', '/title'); }
  url() { return this.cmd('GET', '/url'); }
  navigate(url) { return this.cmd('POST', '/url', { url }); }
  rect() { return this.cmd('GET', '/window/rect'); }
  setRect(r) { return this.cmd('POST', '/window/rect', r); }

  // Asks the page to run close_window. The window may be gone before the
  // driver has the script's answer, so that answer is not awaited for errors.
  async closeWindow() {
    try {
      await this.cmd('POST', '/execute/sync',
        { script: "setTimeout(() => window.invoke('close_window'), 0); return true;", args: [] });
    } catch { /* the window went first */ }
  }

  // The velmora-gui process the driver started (null once it is gone).
  guiProcess() {
    return descendants(this.driver.pid).find((p) => p.comm === 'velmora-gui') || null;
  }

  // The web process showing the page (comm is cut to 15 characters).
  webProcess() {
    return descendants(this.driver.pid).find((p) => p.comm === 'WebKitWebProces') || null;
  }

  async waitForExit(timeout = SHORT) {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      if (!this.guiProcess()) return true;
      await sleep(50);
    }
    return false;
  }
}

// Starts WebKitWebDriver and a session running velmora-gui. Returns the session;
// call `end()` to tear everything down. `stderr()` gives what the driver and the
// program wrote so far.
export async function startSession({ env = {}, args = [], binary = GUI } = {}) {
  const port = await freePort();
  let log = '';
  const driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], {
    env: windowEnv(env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  driver.stdout.on('data', (d) => { log += d; });
  driver.stderr.on('data', (d) => { log += d; });
  const killAll = () => killTree(driver.pid);
  const forget = onCleanup(killAll);
  const base = `http://127.0.0.1:${port}`;
  const handle = { pid: driver.pid };

  const end = async (session) => {
    if (session) {
      try {
        await fetch(`${base}/session/${session.id}`, { method: 'DELETE', signal: AbortSignal.timeout(3000) });
      } catch { /* the window may be gone already */ }
    }
    killAll();
    forget();
  };

  try {
    const deadline = Date.now() + SHORT;
    for (;;) {
      try {
        const r = await fetch(`${base}/status`, { signal: AbortSignal.timeout(1000) });
        if (r.ok) break;
      } catch { /* not listening yet */ }
      if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not start:\n${log}`);
      await sleep(50);
    }
    const res = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            browserName: 'velmora',
            timeouts: { pageLoad: 3000, script: SHORT, implicit: 0 },
            'webkitgtk:browserOptions': { binary, args },
          },
        },
      }),
      signal: AbortSignal.timeout(90_000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`New Session failed: ${JSON.stringify(json.value)}\n${log}`);
    const session = new Session(handle, base, json.value.sessionId);
    session.capabilities = json.value.capabilities;
    session.end = () => end(session);
    session.stderr = () => log;
    // Ready once the page has loaded and the bridge is in place.
    const readyBy = Date.now() + 60_000;
    for (;;) {
      try {
        const ready = await session.cmd('POST', '/execute/sync', {
          script: "return document.readyState === 'complete' && typeof window.invoke === 'function';",
          args: [],
        }, 5000);
        if (ready) break;
      } catch { /* still loading */ }
      if (Date.now() > readyBy) throw new Error('the page did not become ready');
      await sleep(100);
    }
    return session;
  } catch (e) {
    await end(null);
    e.message += `\n--- driver and program output ---\n${log}`;
    throw e;
  }
}
