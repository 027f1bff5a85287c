// The command line of velmora-gui.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { GUI, startSession, tempHome, windowEnv } from './webdriver.mjs';

function run(args, env = {}) {
  const home = tempHome();
  try {
    return spawnSync(GUI, args, { env: windowEnv({ ...home.env, ...env }), encoding: 'utf8', timeout: 10_000 });
  } finally {
    home.remove();
  }
}

test('--help prints the usage and the about text and succeeds', () => {
  for (const flag of ['--help', '-h']) {
    const r = run([flag]);
    assert.equal(r.status, 0, flag);
    assert.match(r.stdout, /Tarnwick Trader GUI/);
    assert.match(r.stdout, /velmora-gui/);
    assert.match(r.stdout, /-d,\s*--debug\s+Enable debug logging to stderr/);
  }
});

test('anything else on the command line is a usage error', () => {
  for (const args of [['--bogus'], ['stray'], ['--debug=1'], ['-x'], ['--version']]) {
    const r = run(args);
    assert.equal(r.status, 2, args.join(' '));
    assert.ok(r.stderr.length > 0, `${args}: the parser says why`);
    assert.equal(r.stdout, '', `${args}: nothing starts`);
  }
});

test('without a display the program stops with status 101 and says why', () => {
  const r = run([], { DISPLAY: '', WAYLAND_DISPLAY: '' });
  assert.equal(r.status, 101);
  assert.match(r.stderr, /display/);
});

// A value that is not UTF-8 leaves debug logging off; --debug must replace it.
// The program is started through a wrapper that puts such a value in place.
test('--debug turns debug logging on over the caller\'s VELMORA_DEBUG', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-cli-'));
  const wrapper = path.join(dir, 'velmora-gui-wrapper');
  fs.writeFileSync(wrapper, `#!/bin/sh\nVELMORA_DEBUG="$(printf '\\377')"\nexport VELMORA_DEBUG\nexec "${GUI}" "$@"\n`);
  fs.chmodSync(wrapper, 0o755);
  try {
    for (const [args, expectLine] of [[[], false], [['--debug'], true], [['-d'], true]]) {
      const home = tempHome();
      const s = await startSession({ env: home.env, args, binary: wrapper });
      try {
        const r = await s.invoke('switch_account', { accountId: 'ACC-7' });
        assert.equal(r.type, 'string', 'without a session the switch fails');
        const logged = s.stderr().includes('[gui-switch] switch_account called: target=ACC-7');
        assert.equal(logged, expectLine, `args ${JSON.stringify(args)}:\n${s.stderr()}`);
      } finally {
        await s.end();
        home.remove();
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
