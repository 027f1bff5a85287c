// Page benchmark in the real window: velmora-gui-bench (WebKitGTK, the real
// command layer, event pump, state fold and bridge, fed by a benchmark-only
// broker streaming one price move per event) under Xvfb, driven through
// WebKitWebDriver; hotkeys are real X key presses (xdotool). Nothing talks to
// the window during the measured burst (WebKitWebDriver stops answering while
// events stream in), so the page's probe runs on a timer and the stream ends by
// itself. The order bar's symbol S0000 has the Level 2 pane and the tape open
// and every event also moves its book and prints (VELMORA_BENCH_MARKET=0 in the
// environment leaves them out). Reports the main-thread CPU share of the web
// and UI processes, frame gaps, hotkey keydown → place_order call, quote sent →
// order bar text, the tape's rows at the end, and the resident memory of the
// web and UI processes over the run (sampled every --mem-every seconds, by
// default a tenth of the run but at most 10 s).
//
// It also splits the web process's CPU by thread, and with --perf FILE records
// a profile of the web process over the burst (perf record; read it with
// `perf report -i FILE`) and prints its share by thread and library.
//
//   VELMORA_GUI=build/release/bench/velmora-gui-bench xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
//     node bench/page/window.mjs [--rate 100] [--seconds 60] [--mem-every 10] [--perf FILE]

import fs from 'node:fs';
import path from 'node:path';

import { startSession, tempHome } from '../../tests/gui/window/webdriver.mjs';
import {
  args, burst, preparePage, printMemoryAndThreads, printPerf, probeResult, sleep, stats, windowProcesses, xKeys,
} from './measure.mjs';

const opt = args();
const RATE = Number(opt('rate', 100));
const SECONDS = Number(opt('seconds', 60));
const MEM_EVERY = Number(opt('mem-every', Math.min(10, Math.max(1, SECONDS / 10))));
const PERF = opt('perf', null);

const WARM = 3;
const home = tempHome();
fs.mkdirSync(path.join(home.home, '.config/velmora'), { recursive: true });
const s = await startSession({
  env: { ...home.env, VELMORA_BENCH_QUOTE_RATE: String(RATE), VELMORA_BENCH_SECONDS: String(WARM + SECONDS + 2) },
  binary: process.env.VELMORA_GUI,
});
try {
  await preparePage(s);
  await s.run(`const f = document.getElementById('ob-symbol'); f.value = 'S0000';
               f.dispatchEvent(new Event('input', { bubbles: true })); f.blur(); window.__probe.watch('S0000');
               window.__probe.schedule(${WARM * 1000}, ${SECONDS * 1000});
               setTimeout(() => document.getElementById('connect-btn').click(), 0);`);
  const t0 = Date.now();
  const { gui, web } = windowProcesses(s);
  const xdo = xKeys(gui.pid);

  await sleep(WARM * 1000 - (Date.now() - t0) + 100);
  const run = await burst({ xdo, key: 'F2', seconds: SECONDS, memEvery: MEM_EVERY, web, gui, perf: PERF });
  const { presses, cpu } = run;

  const r = await probeResult(s);
  // The k-th press sent belongs to the k-th order request seen.
  const sent = presses.length;
  const keyToRequest = r.orderTimes.slice(0, sent).map((t, i) => t - presses[i]);
  const g = stats(r.gaps);
  const k = stats(keyToRequest);
  const q = stats(r.quoteToText);
  const f = (v) => (Number.isNaN(v) ? '-' : v.toFixed(0));
  console.log('| updates/s | web / UI main thread CPU | frame gap p50 / p95 / max (ms) | X key press → place_order p50 / p95 (ms) | quote sent → text p50 / p95 / max (ms) | tape rows |');
  console.log('|---|---|---|---|---|---|');
  console.log(`| ${RATE} | ${(cpu.webMain * 100).toFixed(0)} % / ${(cpu.uiMain * 100).toFixed(0)} % | ${f(g.p50)} / ${f(g.p95)} / ${f(g.max)} | ${k.p50.toFixed(1)} / ${k.p95.toFixed(1)} (${r.orderTimes.length} of ${sent}) | ${f(q.p50)} / ${f(q.p95)} / ${f(q.max)} (n=${q.n}) | ${r.tapeRows} |`);
  printMemoryAndThreads(run);
  if (PERF) printPerf(PERF);
} finally {
  await s.end();
  home.remove();
}
