// Starts velmora-sim for one test and stops it with the test. Resolves with
// the address each front reported ("dxtrade listening on HOST:PORT").
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

import { killTree, onCleanup } from '../window/webdriver.mjs';

export const SIM = process.env.VELMORA_SIM;

// A throwaway CA and a certificate it signed for localhost and 127.0.0.1
// (scripts/demo/make-tls), for the simulator's https/wss.
export function makeTls() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-tls-'));
  execFileSync(fileURLToPath(new URL('../../../scripts/demo/make-tls', import.meta.url)), [dir]);
  return {
    ca: path.join(dir, 'ca.pem'),
    cert: path.join(dir, 'cert.pem'),
    key: path.join(dir, 'key.pem'),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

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
    child: sim,
    ready,
    log: () => out,
    stop() {
      killTree(sim.pid);
      forget();
    },
  };
}

// ---- The simulator's own view of an account, asked through its protocol as
// a second client, so that a test never takes the program's word for it.
// Both answer { working: [{ id, symbol }], positions: [{ symbol, quantity }] };
// DXtrade's working orders also carry the platform's `created` time (ms).

function readFrames(socket, onFrame, parse) {
  let buf = Buffer.alloc(0);
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      const r = parse(buf);
      if (!r) break;
      buf = buf.subarray(r.used);
      onFrame(r.frame);
    }
  });
}

function withDeadline(socket, what, ms, work) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`${what}: no complete answer within ${ms} ms`));
    }, ms);
    const done = (v, e) => {
      clearTimeout(timer);
      socket.destroy();
      if (e) reject(e);
      else resolve(v);
    };
    socket.on('error', (e) => done(null, new Error(`${what}: ${e.message}`)));
    socket.on('close', () => done(null, new Error(`${what}: the simulator closed the connection`)));
    work((v) => done(v), (e) => done(null, e));
  });
}

function hostPort(address) {
  const i = address.lastIndexOf(':');
  return { host: address.slice(0, i), port: Number(address.slice(i + 1)) };
}

// TWS API: a client of its own id; all open orders of every client, then the
// positions. Each look takes a fresh id: the gateway may not yet have noticed
// that the previous one left, and refuses an id in use.
let viewClientId = 900;
export function twsView(address, account, timeout = 20_000) {
  const clientId = ++viewClientId;
  const socket = net.connect(hostPort(address));
  const send = (...fields) => {
    const body = Buffer.from(fields.map((f) => `${f}\0`).join(''));
    const len = Buffer.alloc(4);
    len.writeUInt32BE(body.length);
    socket.write(Buffer.concat([len, body]));
  };
  return withDeadline(socket, 'TWS view', timeout, (resolve) => {
    const view = { working: [], positions: [] };
    let greeted = false;
    socket.on('connect', () => {
      const range = Buffer.from('v100..178');
      const len = Buffer.alloc(4);
      len.writeUInt32BE(range.length);
      socket.write(Buffer.concat([Buffer.from('API\0'), len, range]));
    });
    readFrames(socket, (f) => {
      if (!greeted) {
        greeted = true;
        send(71, 2, clientId, '');
        return;
      }
      switch (f[0]) {
        case '9': send(16, 1); break; // nextValidId: the API is ready
        case '5': if (f[20] === account) view.working.push({ id: f[1], symbol: f[3] }); break;
        case '53': send(61, 1); break;
        case '61':
          if (f[2] === account && Number(f[14]) !== 0) view.positions.push({ symbol: f[4], quantity: Number(f[14]) });
          break;
        case '62': resolve(view); break;
        default: break;
      }
    }, (buf) => {
      if (buf.length < 4) return null;
      const n = buf.readUInt32BE(0);
      if (buf.length < 4 + n) return null;
      const fields = buf.subarray(4, 4 + n).toString('utf8').split('\0');
      fields.pop();
      return { used: 4 + n, frame: fields };
    });
  });
}

// DXtrade: a web session of its own (start page, login, switch to the
// account), then the snapshot a new push channel gets: POSITIONS and ORDERS.
// One HTTP(S) exchange: { status, cookies (Set-Cookie values), text }. Over
// https the simulator's certificate is checked against `ca`.
function exchange(url, { method = 'GET', headers = {}, body } = {}, ca, timeout) {
  return new Promise((resolve, reject) => {
    const req = (ca ? https : http).request(url, { method, headers, ca, timeout }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, cookies: [].concat(res.headers['set-cookie'] || []), text }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error(`${url}: no answer within ${timeout} ms`)));
    if (body) req.write(body);
    req.end();
  });
}

// A logged-in web session: { cookie, request(path, options) → { status, cookies, text } }.
// `ca`: the simulator serves https/wss with a certificate from this CA.
export async function dxtradeLogin(address, user, password, ca = null, timeout = 20_000) {
  const base = `${ca ? 'https' : 'http'}://${address}`;
  const start = await exchange(`${base}/`, {}, ca, timeout);
  const cookie = start.cookies.map((c) => c.split(';')[0]).join('; ');
  const csrf = /<meta name="csrf" content="([^"]*)">/.exec(start.text)?.[1];
  const headers = { cookie, 'x-csrf-token': csrf, 'content-type': 'application/json' };
  const login = JSON.parse((await exchange(`${base}/api/auth/login`, {
    method: 'POST', headers, body: JSON.stringify({ username: user, password }),
  }, ca, timeout)).text);
  if (!login.loginInfoTO?.successful) throw new Error(`DXtrade login refused: ${JSON.stringify(login)}`);
  return {
    cookie,
    request: (route, { method = 'GET', body } = {}) => exchange(`${base}${route}`, { method, headers, body }, ca, timeout),
  };
}

export async function dxtradeView(address, account, user, password, ca = null, timeout = 20_000) {
  const { cookie, request } = await dxtradeLogin(address, user, password, ca, timeout);
  const sw = await request(`/api/accounts/switch?accountId=${encodeURIComponent(account)}`, { method: 'POST' });
  if (sw.status >= 400) throw new Error(`DXtrade view: switch to ${account}: HTTP ${sw.status}`);

  const { host, port } = hostPort(address);
  const socket = ca ? tls.connect({ host, port, ca, servername: 'localhost' }) : net.connect({ host, port });
  return withDeadline(socket, 'DXtrade view', timeout, (resolve, fail) => {
    const view = { working: [], positions: null };
    let upgraded = false;
    socket.on(ca ? 'secureConnect' : 'connect', () => {
      socket.write([
        'GET /client/connector HTTP/1.1', `Host: ${address}`, 'Upgrade: websocket', 'Connection: Upgrade',
        `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}`, 'Sec-WebSocket-Version: 13',
        `Cookie: ${cookie}`, '', ''].join('\r\n'));
    });
    readFrames(socket, (text) => {
      const bar = text.indexOf('|');
      let m;
      try { m = JSON.parse(text.slice(bar + 1)); } catch { return; } // handshake, padding
      if (m.accountId !== account) return;
      if (m.type === 'POSITIONS') {
        view.positions = m.body.filter((p) => p.quantity !== 0).map((p) => ({ symbol: p.symbol, quantity: p.quantity }));
      } else if (m.type === 'ORDERS' && view.positions !== null) {
        view.working = m.body.filter((o) => !o.finalStatus)
          .map((o) => ({ id: String(o.orderChainId), symbol: o.legs[0].instrument, created: o.createdTime }));
        resolve(view);
      }
    }, (buf) => {
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return null;
        const head = buf.subarray(0, end).toString('latin1');
        if (!/^HTTP\/1\.1 101/.test(head)) fail(new Error(`DXtrade view: upgrade refused: ${head.split('\r\n')[0]}`));
        upgraded = true;
        return { used: end + 4, frame: '' };
      }
      // Server frames are unmasked; text frames arrive whole.
      if (buf.length < 2) return null;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) { if (buf.length < 4) return null; len = buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buf.length < 10) return null; len = Number(buf.readBigUInt64BE(2)); at = 10; }
      if (buf.length < at + len) return null;
      const opcode = buf[0] & 0x0f;
      return { used: at + len, frame: opcode === 1 ? buf.subarray(at, at + len).toString('utf8') : '' };
    });
  });
}
