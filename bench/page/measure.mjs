// What the real-window page benchmarks share: the window's processes, their
// CPU time and memory from /proc, X key presses through xdotool, the measured
// burst, the probe's result and the summary lines.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const TICK = 100; // USER_HZ: /proc CPU times are in these ticks

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Wall-clock ms with the monotonic clock's resolution, anchored to Date.now()
// at the burst's start as the probe's clock in the page is: the monotonic
// clock and the wall clock part by tens of ppm here, which over minutes is
// more than a fast key → order latency.
let wallBase = Date.now() - performance.now();
export const now = () => wallBase + performance.now();
const anchorClock = () => { wallBase = Date.now() - performance.now(); };

export function args(argv = process.argv.slice(2)) {
  return (name, dflt) => {
    const i = argv.indexOf('--' + name);
    return i >= 0 ? argv[i + 1] : dflt;
  };
}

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
export function cpuTicks(pid, tid) {
  const stat = fs.readFileSync(tid === undefined ? `/proc/${pid}/stat` : `/proc/${pid}/task/${tid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime
}

// CPU ticks of each thread of a process, by thread name (threads of one name summed).
export function threadTicks(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      out.set(comm, (out.get(comm) ?? 0) + cpuTicks(pid, tid));
    } catch { /* ended */ }
  }
  return out;
}

export function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

export function stats(list) {
  if (list.length === 0) return { n: 0, p50: NaN, p95: NaN, max: NaN };
  const s = list.slice().sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return { n: s.length, p50: at(0.5), p95: at(0.95), max: s[s.length - 1] };
}

// Waits until the page can take scripts, loads the probe into it and waits
// until the start-up hotkey overlay has gone (keys act only after it).
export async function preparePage(s) {
  // The first script may come while the page is still loading.
  for (let i = 0; ; i++) {
    try {
      if (await s.run("return document.readyState === 'complete' && typeof window.invoke === 'function';")) break;
    } catch (e) {
      if (i > 50) throw e;
    }
    await sleep(200);
  }
  await s.run(fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'probe.js'), 'utf8'));
  await s.run(`for (let i = 0; i < 400 && !document.getElementById('hotkey-splash').classList.contains('hidden'); i++)
                 await new Promise((r) => setTimeout(r, 50));`);
}

// The window's UI process and its web process. Only processes below this
// session's driver count: other windows may be running.
export function windowProcesses(s) {
  const all = procs();
  const below = (root) => {
    const out = [];
    const walk = (pid) => {
      for (const p of all) if (p.ppid === pid) { out.push(p); walk(p.pid); }
    };
    walk(root);
    return out;
  };
  const gui = below(s.driver.pid).find((p) => p.comm.startsWith('velmora-gui'));
  const web = below(gui.pid).find((p) => p.comm.startsWith('WebKitWebProces'));
  return { gui, web };
}

// Gives the window the X focus and returns an xdotool reading commands
// ("key F2\n") from its standard input: one process for the whole run, so a
// press costs no process start.
export function xKeys(guiPid) {
  const win = execFileSync('xdotool', ['search', '--pid', String(guiPid), '--onlyvisible', '--name', 'velmora'], { encoding: 'utf8' })
    .trim().split('\n')[0];
  execFileSync('xdotool', ['windowfocus', '--sync', win]);
  return spawn('xdotool', ['-'], { stdio: ['pipe', 'ignore', 'inherit'] });
}

// The measured burst: `key` pressed every 250 ms for `seconds`, the resident
// memory of both processes sampled every `memEvery` seconds, CPU time taken
// before and after. `others` ({ name: pid }) are further processes whose CPU
// over all threads is reported. With `perf` (a file name) the web process is
// profiled meanwhile.
export async function burst({ xdo, key, seconds, memEvery, web, gui, others = {}, perf = null, onPress = () => {} }) {
  const c0 = cpuTicks(web.pid, web.pid);
  const u0 = cpuTicks(gui.pid, gui.pid);
  const w0 = cpuTicks(web.pid);
  const ua0 = cpuTicks(gui.pid);
  const o0 = Object.fromEntries(Object.entries(others).map(([k, pid]) => [k, cpuTicks(pid)]));
  const t0s = threadTicks(web.pid);
  const profiler = perf
    ? spawn('perf', ['record', '-q', '-F', '499', '-g', '-p', String(web.pid), '-o', perf], { stdio: 'ignore' })
    : null;
  anchorClock();
  const tStart = Date.now();
  const presses = [];
  const mem = [];
  let nextMem = 0;
  while (Date.now() - tStart < seconds * 1000 - 400) {
    presses.push(now());
    xdo.stdin.write(`key ${key}\n`);
    onPress();
    if (Date.now() >= nextMem) {
      mem.push([(Date.now() - tStart) / 1000, rssMiB(web.pid), rssMiB(gui.pid)]);
      nextMem = Date.now() + memEvery * 1000;
    }
    await sleep(250);
  }
  const wall = (Date.now() - tStart) / 1000;
  const cpu = {
    webMain: (cpuTicks(web.pid, web.pid) - c0) / TICK / wall,
    uiMain: (cpuTicks(gui.pid, gui.pid) - u0) / TICK / wall,
    webAll: (cpuTicks(web.pid) - w0) / TICK / wall,
    uiAll: (cpuTicks(gui.pid) - ua0) / TICK / wall,
    others: Object.fromEntries(Object.entries(others).map(([k, pid]) => [k, (cpuTicks(pid) - o0[k]) / TICK / wall])),
  };
  const t1s = threadTicks(web.pid);
  if (profiler) {
    profiler.kill('SIGINT');
    await new Promise((r) => profiler.on('exit', r));
  }
  mem.push([wall, rssMiB(web.pid), rssMiB(gui.pid)]);
  xdo.stdin.end();
  const byThread = [...t1s].map(([comm, t]) => [comm, (t - (t0s.get(comm) ?? 0)) / TICK / wall])
    .filter(([, v]) => v >= 0.005).sort((a, b) => b[1] - a[1]);
  return { tStart, presses, mem, wall, cpu, byThread };
}

// The probe's result once the page has caught up (WebKitWebDriver does not
// answer while events stream in).
export async function probeResult(s, tries = 600) {
  for (let i = 0; i < tries; i++) {
    await sleep(500);
    try {
      const text = await s.run('return window.__probe.result || null;');
      if (text) return JSON.parse(text);
    } catch { /* the window is still catching up */ }
  }
  throw new Error('no probe result');
}

// Memory over the run, the web process's lowest sample of each minute, CPU by thread.
export function printMemoryAndThreads({ mem, cpu, byThread }) {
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
  console.log(`Web process CPU, all threads (main thread, JavaScript collector, compositor, ...): ${(cpu.webAll * 100).toFixed(0)} %; UI process, all threads: ${(cpu.uiAll * 100).toFixed(0)} %`);
  console.log('Web process CPU by thread: ' + byThread.map(([c, v]) => `${c} ${(v * 100).toFixed(0)} %`).join(', '));
}

export function printPerf(file) {
  for (const sort of ['comm', 'comm,dso']) {
    const rep = execFileSync('perf', ['report', '-i', file, '--no-children', '--sort', sort, '--stdio', '-g', 'none', '--percent-limit', '2'],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 64 << 20 });
    console.log(`perf, share of samples by ${sort}:\n` + rep.split('\n').filter((l) => /^\s+\d/.test(l)).join('\n'));
  }
}
