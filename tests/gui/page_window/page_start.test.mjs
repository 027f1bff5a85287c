// The real page in the real window: it starts with the hotkey overlay, which
// closes by itself, shows the version and the Connect button, and a "c" without
// a configuration ends in the error text on the status line.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startSession, tempHome } from '../window/webdriver.mjs';

test('the page starts in the real window and "c" without a configuration reports it', async () => {
  const home = tempHome();
  const s = await startSession({ env: home.env });
  try {
    const first = await s.run(`
      const splash = document.getElementById('hotkey-splash');
      return { shown: splash.classList.contains('show'), button: document.getElementById('connect-btn').textContent };`);
    assert.equal(first.shown, true, 'the hotkey overlay is up at start');
    assert.equal(first.button, 'Connect');

    const settled = await s.run(`
      const until = async (f) => { for (let i = 0; i < 200 && !f(); i++) await new Promise((r) => setTimeout(r, 50)); return f(); };
      const gone = await until(() => document.getElementById('hotkey-splash').classList.contains('hidden'));
      await until(() => document.getElementById('version-badge').textContent !== '');
      return { gone, badge: document.getElementById('version-badge').textContent };`);
    assert.equal(settled.gone, true, 'the overlay closes by itself');
    assert.equal(settled.badge, 'v0.9.360 (6059ce93)');

    const status = await s.run(`
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'c', code: 'KeyC', bubbles: true }));
      const want = 'Error: No config loaded. Press Escape to configure.';
      const el = document.getElementById('status-text');
      for (let i = 0; i < 100 && el.textContent !== want; i++) await new Promise((r) => setTimeout(r, 50));
      return el.textContent;`);
    assert.equal(status, 'Error: No config loaded. Press Escape to configure.');
  } finally {
    await s.end();
    home.remove();
  }
});
