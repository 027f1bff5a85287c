// The real velmora-gui driven through WebKitWebDriver: the embedded page, its
// security settings, the window and the page's bridge to the commands.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { startSession, tempHome } from './webdriver.mjs';

const VERSION = '0.9.360 (6059ce93)';

describe('window and embedded page', () => {
  let home;
  let s;
  before(async () => {
    home = tempHome();
    s = await startSession({ env: home.env });
  });
  after(async () => {
    if (s) await s.end();
    home.remove();
  });

  test('the session is ours and shows the embedded page', async () => {
    assert.equal(s.capabilities.browserName, 'velmora');
    assert.equal(await s.url(), 'velmora://app/index.html');
    const page = await s.run(`
      const sheet = Array.from(document.styleSheets).find((x) => x.href && x.href.endsWith('/styles.css'));
      return {
        connect: !!document.getElementById('connect-btn'),
        rules: sheet ? sheet.cssRules.length : 0,
        script: Array.from(document.scripts).map((x) => x.src),
        bridge: [typeof window.invoke, typeof window.listen],
      };`);
    assert.ok(page.connect, 'the page markup is there');
    assert.ok(page.rules > 0, 'the stylesheet was applied');
    assert.deepEqual(page.script, ['velmora://app/main.js']);
    assert.deepEqual(page.bridge, ['function', 'function']);
  });

  test('assets carry the policy and their type; nothing else is served', async () => {
    const r = await s.run(`
      const out = {};
      for (const p of ['/index.html', '/main.js', '/styles.css', '/nope.js', '/../native/bridge.js',
                       '/native/bridge.js', '/%2e%2e/native/icons/32x32.png', '/INDEX.HTML', '/']) {
        const res = await fetch(p);
        out[p] = { status: res.status, type: res.headers.get('content-type'),
                   csp: res.headers.get('content-security-policy'),
                   nosniff: res.headers.get('x-content-type-options') };
      }
      return out;`);
    const csp = "default-src 'self'; style-src 'self' 'unsafe-inline';";
    assert.deepEqual(r['/index.html'], { status: 200, type: 'text/html; charset=utf-8', csp, nosniff: 'nosniff' });
    assert.equal(r['/main.js'].type, 'text/javascript; charset=utf-8');
    assert.equal(r['/styles.css'].type, 'text/css; charset=utf-8');
    for (const p of ['/nope.js', '/../native/bridge.js', '/native/bridge.js', '/%2e%2e/native/icons/32x32.png',
                     '/INDEX.HTML', '/']) {
      assert.equal(r[p].status, 404, p);
      assert.equal(r[p].csp, csp, p);
    }
  });

  test('the policy blocks inline script and eval but keeps inline style', async () => {
    const r = await s.run(`
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const el = document.createElement('script');
      el.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(el);
      let evalBlocked = false;
      try { window.eval('1'); } catch (e) { evalBlocked = true; }
      const div = document.createElement('div');
      div.setAttribute('style', 'width: 37px');
      document.body.appendChild(div);
      const width = getComputedStyle(div).width;
      div.remove();
      await new Promise((r) => setTimeout(r, 50));
      return { ran: window.__inlineRan === true, evalBlocked, width, violations };`);
    assert.equal(r.ran, false);
    assert.equal(r.evalBlocked, true);
    assert.equal(r.width, '37px');
    assert.ok(r.violations.length >= 1);
  });

  test('the page cannot leave its own scheme and host, nor open windows', async () => {
    await s.run('window.__marker = 42;');
    for (const target of ['https://example.com/', 'velmora://other/index.html', 'about:blank',
                          'data:text/html,<p>x</p>']) {
      await s.run(`location.href = ${JSON.stringify(target)}; await new Promise((r) => setTimeout(r, 150));`);
      assert.equal(await s.url(), 'velmora://app/index.html', target);
      assert.equal(await s.run('return window.__marker;'), 42, `${target}: the page was not replaced`);
    }
    const opened = await s.run(`const w = window.open('velmora://app/index.html'); return w === null;`);
    assert.equal(opened, true);
    const windows = await s.cmd('GET', '/window/handles');
    assert.equal(windows.length, 1);
  });

  test('the web process runs with every collection a full one', () => {
    // Young-generation collections alone let the web process grow by megabytes
    // a minute under a busy market.
    const web = s.webProcess();
    assert.ok(web, 'a web process runs below the window');
    const env = fs.readFileSync(`/proc/${web.pid}/environ`, 'utf8').split('\0');
    assert.ok(env.includes('JSC_useGenerationalGC=false'), env.filter((v) => v.startsWith('JSC_')).join(' ') || 'no JSC_ variable');
  });

  test('window title, initial size and minimum size', async () => {
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
    const line = tree.split('\n').find((l) => l.includes(`"velmora v${VERSION}"`));
    assert.ok(line, `a window titled "velmora v${VERSION}" exists:\n${tree}`);
    assert.match(line, /\("velmora-gui" "Velmora-gui"\)/);
    const wid = line.trim().split(/\s+/)[0];
    const icons = execFileSync('xprop', ['-id', wid, '_NET_WM_ICON'], { encoding: 'utf8', maxBuffer: 64 << 20 });
    // GDK passes on what fits its X request budget (the 256 px one does not).
    const sizes = icons.match(/Icon \(\d+ x \d+\)/g);
    assert.ok(sizes.includes('Icon (32 x 32)') && sizes.includes('Icon (128 x 128)'), String(sizes));
    const initial = await s.rect();
    assert.deepEqual([initial.width, initial.height], [1000, 620]);
    const shrunk = await s.setRect({ width: 600, height: 300 });
    assert.deepEqual([shrunk.width, shrunk.height], [900, 500]);
    const grown = await s.setRect({ width: 1100, height: 700 });
    assert.deepEqual([grown.width, grown.height], [1100, 700]);
  });
});

describe('a demo session', () => {
  // The badge is part of every page and shown only when the program says so.
  const badge = `const b = document.getElementById('demo-badge');
    return { text: b.textContent, display: getComputedStyle(b).display };`;

  test('is marked in the window title and by a badge in the page', async () => {
    const home = tempHome();
    const s = await startSession({ env: { ...home.env, VELMORA_DEMO: '1' } });
    try {
      const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
      assert.ok(tree.includes(`"velmora v${VERSION} \u2014 DEMO"`), tree);
      const shown = await s.run(badge);
      assert.equal(shown.text, 'DEMO');
      assert.notEqual(shown.display, 'none');
    } finally {
      await s.end();
      home.remove();
    }
  });

  test('is not claimed by an ordinary session', async () => {
    const home = tempHome();
    const s = await startSession({ env: { ...home.env, VELMORA_DEMO: '0' } });
    try {
      assert.equal((await s.run(badge)).display, 'none');
    } finally {
      await s.end();
      home.remove();
    }
  });
});

describe('bridge to the commands', () => {
  let home;
  let s;
  before(async () => {
    home = tempHome();
    s = await startSession({ env: home.env });
  });
  after(async () => {
    if (s) await s.end();
    home.remove();
  });

  test('get_version answers the display version', async () => {
    assert.deepEqual(await s.invoke('get_version'), { ok: VERSION });
  });

  test('a failing command rejects with its error text as a string', async () => {
    assert.deepEqual(await s.invoke('connect'),
      { err: 'No config loaded. Press Escape to configure.', type: 'string' });
    assert.deepEqual(await s.invoke('cancel_order', { orderChainId: 'X1' }), { err: 'Not connected', type: 'string' });
  });

  test('results keep the member order the command wrote', async () => {
    const text = await s.run(`return JSON.stringify(await window.invoke('get_state'));`);
    assert.equal(text, '{"connected":false,"account":null,"state":null}');
  });

  test('many concurrent calls each get their own answer', async () => {
    const r = await s.run(`
      const calls = [];
      for (let i = 0; i < 100; i++) {
        calls.push(i % 2 ? window.invoke('get_version') : window.invoke('get_state').then((v) => v.connected));
      }
      return await Promise.all(calls);`);
    r.forEach((v, i) => assert.equal(v, i % 2 ? VERSION : false, `call ${i}`));
  });

  test('listen hands the event payload to every handler until it is removed', async () => {
    const r = await s.run(`
      const seen = [];
      const stopA = window.listen('velmora-test', (e) => seen.push(['a', e.payload]));
      window.listen('velmora-test', (e) => seen.push(['b', e.payload]));
      window.__velmoraEmit([['velmora-test', '{"n":1,"s":"</script>\\u2028"}'], ['other', '2']]);
      stopA();
      window.__velmoraEmit([['velmora-test', 'null']]);
      return seen;`);
    assert.deepEqual(r, [['a', { n: 1, s: '</script>\u2028' }], ['b', { n: 1, s: '</script>\u2028' }], ['b', null]]);
  });
});

describe('close_window', () => {
  test('closing the window ends the process', async () => {
    const home = tempHome();
    const s = await startSession({ env: home.env });
    try {
      assert.ok(s.guiProcess(), 'velmora-gui runs');
      await s.closeWindow();
      assert.ok(await s.waitForExit(), 'velmora-gui ended');
    } finally {
      await s.end();
      home.remove();
    }
  });
});
