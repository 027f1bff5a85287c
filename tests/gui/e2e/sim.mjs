// Starts velmora-sim for one test and stops it with the test. Resolves with
// the address each front reported ("dxtrade listening on HOST:PORT").
import { spawn } from 'node:child_process';

import { killTree, onCleanup } from '../window/webdriver.mjs';

export const SIM = process.env.VELMORA_SIM;

export function startSim(args, fronts) {
  const sim = spawn(SIM, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`velmora-sim did not start:\n${out}`)), 30_000);
    const onData = (d) => {
      out += d;
      const found = {};
      for (const f of fronts) {
        const m = new RegExp(`${f} listening on ([\\d.]+:\\d+)`).exec(out);
        if (m) found[f] = m[1];
      }
      if (Object.keys(found).length === fronts.length) {
        clearTimeout(timer);
        resolve(found);
      }
    };
    sim.stdout.on('data', onData);
    sim.stderr.on('data', onData);
    sim.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`velmora-sim ended (status ${code}):\n${out}`));
    });
  });
  const forget = onCleanup(() => killTree(sim.pid));
  return {
    ready,
    log: () => out,
    stop() {
      killTree(sim.pid);
      forget();
    },
  };
}
