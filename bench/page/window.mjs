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

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startSession, tempHome } from '../../tests/gui/window/webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf('--' + name);
  return i >= 0 ? argv[i + 1] : dflt;
};
const RATE = Number(opt('rate', 100));
const SECONDS = Number(opt('seconds', 60));
const MEM_EVERY = Number(opt('mem-every', Math.min(10, Math.max(1, SECONDS / 10))));
const PERF = opt('perf', null);
const TICK = 100; // USER_HZ: /proc CPU times are in these ticks

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function procs() {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const m = /^(\d+) \((.*)\) (\S) (\d+)/.exec(stat);
      out.push({ pid: Number(d), comm: m[2], ppid: Number(m[4]) });
    } catch { /* gone */ }
  }
  return out;
}

// One thread's CPU time, or with no tid the whole process's (every thread).
function cpuTicks(pid, tid) {
  const stat = fs.readFileSync(tid === undefined ? `/proc/${pid}/stat` : `/proc/${pid}/task/${tid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime
}

// CPU ticks of each thread of a process, by thread name (threads of one name summed).
function threadTicks(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      out.set(comm, (out.get(comm) ?? 0) + cpuTicks(pid, tid));
    } catch { /* ended */ }
  }
  return out;
}

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

function stats(list) {
  if (list.length === 0) return { n: 0, p50: NaN, p95: NaN, max: NaN };
  const s = list.slice().sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return { n: s.length, p50: at(0.5), p95: at(0.95), max: s[s.length - 1] };
}

const WARM = 3;
const home = tempHome();
fs.mkdirSync(path.join(home.home, '.config/velmora'), { recursive: true });
const s = await startSession({
  env: { ...home.env, VELMORA_BENCH_QUOTE_RATE: String(RATE), VELMORA_BENCH_SECONDS: String(WARM + SECONDS + 2) },
  binary: process.env.VELMORA_GUI,
});
const now = () => performance.timeOrigin + performance.now();
try {
  // The first script may come while the page is still loading.
  for (let i = 0; ; i++) {
    try {
      if (await s.run("return document.readyState === 'complete' && typeof window.invoke === 'function';")) break;
    } catch (e) {
      if (i > 50) throw e;
    }
    await sleep(200);
  }
  await s.run(fs.readFileSync(path.join(here, 'probe.js'), 'utf8'));
  await s.run(`for (let i = 0; i < 400 && !document.getElementById('hotkey-splash').classList.contains('hidden'); i++)
                 await new Promise((r) => setTimeout(r, 50));`);
  await s.run(`const f = document.getElementById('ob-symbol'); f.value = 'S0000';
               f.dispatchEvent(new Event('input', { bubbles: true })); f.blur(); window.__probe.watch('S0000');
               window.__probe.schedule(${WARM * 1000}, ${SECONDS * 1000});
               setTimeout(() => document.getElementById('connect-btn').click(), 0);`);
  const t0 = Date.now();

  const all = procs();
  const below = (root) => {
    const out = [];
    const walk = (pid) => {
      for (const p of all) if (p.ppid === pid) { out.push(p); walk(p.pid); }
    };
    walk(root);
    return out;
  };
  // Only processes below this run's driver: other windows may be running.
  const gui = below(s.driver.pid).find((p) => p.comm.startsWith('velmora-gui'));
  const web = below(gui.pid).find((p) => p.comm.startsWith('WebKitWebProces'));
  const win = execFileSync('xdotool', ['search', '--pid', String(gui.pid), '--onlyvisible', '--name', 'velmora'], { encoding: 'utf8' })
    .trim().split('\n')[0];
  execFileSync('xdotool', ['windowfocus', '--sync', win]);
  const xdo = spawn('xdotool', ['-'], { stdio: ['pipe', 'ignore', 'inherit'] });

  await sleep(WARM * 1000 - (Date.now() - t0) + 100);
  const c0 = cpuTicks(web.pid, web.pid);
  const u0 = cpuTicks(gui.pid, gui.pid);
  const w0 = cpuTicks(web.pid);
  const ua0 = cpuTicks(gui.pid);
  const t0s = threadTicks(web.pid);
  const perf = PERF
    ? spawn('perf', ['record', '-q', '-F', '499', '-g', '-p', String(web.pid), '-o', PERF], { stdio: 'ignore' })
    : null;
  const tStart = Date.now();
  const presses = [];
  const mem = [];
  let nextMem = 0;
  while (Date.now() - tStart < SECONDS * 1000 - 400) {
    presses.push(now());
    xdo.stdin.write('key F2\n');
    if (Date.now() >= nextMem) {
      mem.push([(Date.now() - tStart) / 1000, rssMiB(web.pid), rssMiB(gui.pid)]);
      nextMem = Date.now() + MEM_EVERY * 1000;
    }
    await sleep(250);
  }
  const wall = (Date.now() - tStart) / 1000;
  const busy = (cpuTicks(web.pid, web.pid) - c0) / TICK / wall;
  const uiBusy = (cpuTicks(gui.pid, gui.pid) - u0) / TICK / wall;
  const webAll = (cpuTicks(web.pid) - w0) / TICK / wall;
  const uiAll = (cpuTicks(gui.pid) - ua0) / TICK / wall;
  const t1s = threadTicks(web.pid);
  if (perf) {
    perf.kill('SIGINT');
    await new Promise((r) => perf.on('exit', r));
  }
  mem.push([wall, rssMiB(web.pid), rssMiB(gui.pid)]);
  xdo.stdin.end();

  let text = null;
  for (let i = 0; i < 600 && !text; i++) {
    await sleep(500);
    try {
      text = await s.run('return window.__probe.result || null;');
    } catch { /* the window is still catching up */ }
  }
  if (!text) throw new Error('no probe result');
  const r = JSON.parse(text);
  // The k-th press sent belongs to the k-th order request seen.
  const sent = presses.length;
  const keyToRequest = r.orderTimes.slice(0, sent).map((t, i) => t - presses[i]);
  const g = stats(r.gaps);
  const k = stats(keyToRequest);
  const q = stats(r.quoteToText);
  const f = (v) => (Number.isNaN(v) ? '-' : v.toFixed(0));
  console.log('| updates/s | web / UI main thread CPU | frame gap p50 / p95 / max (ms) | X key press → place_order p50 / p95 (ms) | quote sent → text p50 / p95 / max (ms) | tape rows |');
  console.log('|---|---|---|---|---|---|');
  console.log(`| ${RATE} | ${(busy * 100).toFixed(0)} % / ${(uiBusy * 100).toFixed(0)} % | ${f(g.p50)} / ${f(g.p95)} / ${f(g.max)} | ${k.p50.toFixed(1)} / ${k.p95.toFixed(1)} (${r.orderTimes.length} of ${sent}) | ${f(q.p50)} / ${f(q.p95)} / ${f(q.max)} (n=${q.n}) | ${r.tapeRows} |`);
  console.log('RSS MiB over the run (s: web process / UI process): ' + mem.map((m) => `${m[0].toFixed(0)}: ${m[1].toFixed(0)} / ${m[2].toFixed(0)}`).join(', '));
  const span = (i) => {
    const v = mem.map((m) => m[i]);
    return `${v[0].toFixed(0)} → ${v[v.length - 1].toFixed(0)}, max ${Math.max(...v).toFixed(0)}`;
  };
  console.log(`RSS MiB start → end, max: web ${span(1)}; UI ${span(2)}`);
  // A sawtooth hides a trend in its peaks; the lowest sample of each minute shows it.
  const lows = [];
  for (const [t, web] of mem) {
    const m = Math.floor(t / 60);
    lows[m] = Math.min(lows[m] ?? Infinity, web);
  }
  console.log('Web RSS MiB, lowest sample of each minute: ' + lows.filter((v) => v !== undefined).map((v) => v.toFixed(0)).join(' → '));
  console.log(`Web process CPU, all threads (main thread, JavaScript collector, compositor, ...): ${(webAll * 100).toFixed(0)} %; UI process, all threads: ${(uiAll * 100).toFixed(0)} %`);
  const byThread = [...t1s].map(([comm, t]) => [comm, (t - (t0s.get(comm) ?? 0)) / TICK / wall])
    .filter(([, v]) => v >= 0.005).sort((a, b) => b[1] - a[1]);
  console.log('Web process CPU by thread: ' + byThread.map(([c, v]) => `${c} ${(v * 100).toFixed(0)} %`).join(', '));
  if (PERF) {
    for (const sort of ['comm', 'comm,dso']) {
      const rep = execFileSync('perf', ['report', '-i', PERF, '--no-children', '--sort', sort, '--stdio', '-g', 'none', '--percent-limit', '2'],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 64 << 20 });
      console.log(`perf, share of samples by ${sort}:\n` + rep.split('\n').filter((l) => /^\s+\d/.test(l)).join('\n'));
    }
  }
} finally {
  await s.end();
  home.remove();
}
