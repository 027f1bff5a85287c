// Saving the configuration from the page: the file is written under HOME, the
// credentials go to the keyring (a real daemon on a private bus), and the page
// hears "hotkeys-updated".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startSession, tempHome } from './webdriver.mjs';

test('save_config writes the file and the page receives hotkeys-updated', async () => {
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'runs on a private session bus with a keyring');
  const home = tempHome();
  const s = await startSession({ env: home.env });
  try {
    await s.run(`
      window.__heard = [];
      window.listen('hotkeys-updated', (e) => window.__heard.push(e));`);
    const config = {
      broker_type: 'dxtrade', base_url: 'https://trade.example.test', username: 'trader1',
      password: 'pw-not-in-file', gateway_address: '', client_id: null, account_id: '', allow_live: false,
    };
    assert.deepEqual(await s.invoke('save_config', { config }), { ok: null });
    const heard = await s.run(`
      const t0 = Date.now();
      while (window.__heard.length === 0 && Date.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 20));
      return window.__heard;`);
    assert.deepEqual(heard, [{ event: 'hotkeys-updated', payload: null }]);

    const file = path.join(home.home, '.config', 'velmora', 'config.toml');
    const text = fs.readFileSync(file, 'utf8');
    assert.match(text, /base_url = "https:\/\/trade\.example\.test"/);
    assert.ok(!text.includes('pw-not-in-file'), 'the password stays out of the file');
    assert.ok(!text.includes('trader1'), 'the user name stays out of the file');

    const back = await s.invoke('get_config');
    assert.equal(back.ok.base_url, 'https://trade.example.test');
    assert.equal(back.ok.username, 'trader1');
  } finally {
    await s.end();
    home.remove();
  }
});
