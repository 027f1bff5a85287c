// V8's JSON.stringify of the reference state, the yardstick for the native
// fold + serialisation cost (bench_fold_bench). Run: node bench/v8_stringify.mjs
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const state = JSON.parse(readFileSync(join(here, 'data', 'state.json'), 'utf8'));

const rounds = Number(process.argv[2] || 5);
const perRound = 400;
let bytes = 0;
for (let i = 0; i < 200; i++) bytes += JSON.stringify(state).length; // warm-up
const results = [];
for (let r = 0; r < rounds; r++) {
  // CPU time, as Google Benchmark reports it: the machine is shared, so
  // wall time would count other processes' turns.
  const c0 = process.cpuUsage();
  for (let i = 0; i < perRound; i++) bytes += JSON.stringify(state).length;
  const c = process.cpuUsage(c0);
  results.push((c.user + c.system) / perRound);
}
results.sort((a, b) => a - b);
const median = results[Math.floor(results.length / 2)];
console.log(`V8 JSON.stringify(reference state): median ${median.toFixed(1)} us CPU, ` +
  `min ${results[0].toFixed(1)} us, max ${results[results.length - 1].toFixed(1)} us ` +
  `over ${rounds} rounds of ${perRound} (${JSON.stringify(state).length} chars, node ${process.version})`);
if (bytes === 0) console.log('');
