// Intake: the one writer of the store. Every native event ("state-update" in
// order, connection changes, market data, locate updates) and every command
// answer that brings data is taken in here, into the store's slices, and the
// changed slices are committed; the views draw them in the next frame.

import { state, commit, TAPE_KEPT } from './store.js';
import { FINAL_STATUSES, isNum, orderKey } from './page.js';

let metricsPrint = null;
let positionsPrint = null;
let footerTimer = null;
let locateSeq = 0;
const LOCATE_LOG = 200; // entries a locate view may still have to catch up on

function printOf(v) {
  return v === undefined ? '' : JSON.stringify(v);
}

export function onStateUpdate(payload) {
  const s = payload && payload.state;
  if (!s || typeof s !== 'object') return;
  applyState(s);
}

export function applyState(s) {
  takeMetrics(s.metrics || null);
  takePositions(s.positions);
  if (mergeOrders(s.orders)) commit('orders');
  takeAccount(s.current_account, s.accounts);
  if (s.prices && typeof s.prices === 'object') {
    for (const symbol in s.prices) {
      const quote = s.prices[symbol];
      if (quote && typeof quote === 'object') state.quotes.set(symbol, quote);
    }
    commit('quotes');
  }
  mergeLocateRequests(s.short_locate_requests);
  // Every state: the order bar's symbol may have changed since the last one.
  if (Array.isArray(s.instruments)) {
    state.instruments = s.instruments;
    commit('instruments');
  }
  if (footerTimer === null) {
    footerTimer = setTimeout(() => {
      footerTimer = null;
      state.connection.updatedAt = Date.now();
      commit('footer');
    }, 1000);
  }
}

// Metrics and positions are small: their JSON tells whether to redraw.
function takeMetrics(metrics) {
  state.metrics = metrics;
  if (metrics !== null) state.knownMetrics = metrics;
  const mp = printOf(metrics);
  if (mp !== metricsPrint) {
    metricsPrint = mp;
    commit('metrics');
  }
}

function takePositions(list) {
  const p = state.positions;
  // The bridge hands on an unchanged list as the very same (frozen) array.
  if (list === undefined || list === p.list) return;
  p.list = list;
  if (Array.isArray(list)) {
    const next = new Map();
    for (const pos of list) {
      if (pos && typeof pos.symbol === 'string' && pos.symbol !== '') {
        next.set(pos.symbol, isNum(pos.quantity) ? pos.quantity : 0);
      }
    }
    noteMoves(p, next);
    p.bySymbol = next;
  }
  const pp = printOf(list);
  if (pp !== positionsPrint) {
    positionsPrint = pp;
    commit('positions');
  }
}

// Counts, per symbol, every change of its quantity (appearing and going count).
function noteMoves(p, next) {
  const bump = (sym) => p.moves.set(sym, (p.moves.get(sym) || 0) + 1);
  for (const [sym, qty] of next) if (p.bySymbol.get(sym) !== qty) bump(sym);
  for (const sym of p.bySymbol.keys()) if (!next.has(sym)) bump(sym);
}

function takeAccount(acc, accounts) {
  const a = state.account;
  let changed = false;
  if (acc && typeof acc === 'object') {
    a.current = acc;
    changed = true;
  }
  const list = Array.isArray(accounts) ? accounts.filter((x) => x && typeof x === 'object') : [];
  if (list.length > 0) {
    a.list = list;
    changed = true;
  }
  const c = state.connection;
  if (c.switching !== false && a.current && String(a.current.id) === c.switching) {
    c.switching = false;
    commit('connection');
  }
  if (changed) commit('account');
}

function firstLegEffect(o) {
  const leg = Array.isArray(o.legs) && o.legs.length > 0 ? o.legs[0] : null;
  return leg && typeof leg === 'object' ? leg.positionEffect : undefined;
}

// Everything of an order that the table or the P&L reads: an update whose
// orders all carry the same values changes nothing on screen.
const SHOWN_FIELDS = [
  'orderChainId', 'orderId', 'instrument', 'side', 'type', 'status', 'quantity', 'filledQuantity',
  'limitPrice', 'stopPrice', 'averagePrice', 'transactionTime', 'issueTime', 'rejectReason',
];

function sameShown(a, b) {
  for (const f of SHOWN_FIELDS) if (a[f] !== b[f]) return false;
  return firstLegEffect(a) === firstLegEffect(b);
}

// Takes every order of an update into the session history (no update may be
// skipped: an order that a later state no longer carries stays in the
// history). Reports whether the history changed.
function mergeOrders(orders) {
  if (!Array.isArray(orders)) return false;
  let changed = false;
  for (const o of orders) {
    if (!o || typeof o !== 'object') continue;
    const key = orderKey(o);
    if (key === null) continue;
    if (state.unconfirmed.delete(key)) changed = true;
    const held = state.orders.get(key);
    if (held === o) continue; // the same record again (the bridge reuses unchanged lists)
    if (held === undefined || !sameShown(held, o)) changed = true;
    state.orders.set(key, o);
  }
  return changed;
}

// The trader ended the session or chose another account: the history goes.
export function forgetOrders() {
  state.orders.clear();
  state.unconfirmed.clear();
  commit('orders');
}

// The trader chose a working order in the orders table (null: none).
export function selectOrder(key) {
  const next = typeof key === 'string' && key !== '' ? key : null;
  if (state.selection.order === next) return;
  state.selection.order = next;
  commit('selection');
}

// A native alert that must stay in sight until the trader dismisses it (an
// order cancelled by a replacement that was not placed).
export function onOrderAlert(payload) {
  const text = payload && typeof payload.text === 'string' ? payload.text : '';
  if (text === '') return;
  const a = state.alerts;
  if (a.list.some((x) => x.text === text)) return; // the same alert once
  a.list.push({ n: ++a.seq, text });
  commit('alerts');
}

export function dismissAlert(n) {
  const a = state.alerts;
  const before = a.list.length;
  a.list = a.list.filter((x) => x.n !== n);
  if (a.list.length !== before) commit('alerts');
}

export function onConnectionStatus(payload) {
  const c = state.connection;
  const on = !!(payload && payload.connected);
  const was = c.connected;
  c.connected = on;
  c.status = payload && typeof payload.status === 'string' ? payload.status : on ? 'Connected' : 'Disconnected';
  c.switching = false;
  if (on && !was) {
    c.epoch++;
    // Orders last seen working before the loss are not trusted until the new
    // session's list shows them again.
    for (const [key, o] of state.orders) if (!FINAL_STATUSES.has(o.status)) state.unconfirmed.add(key);
  }
  commit('connection');
  if (on) return;
  // Nothing of the ended session is drawn any more; the order history stays.
  state.metrics = null;
  state.knownMetrics = null;
  metricsPrint = printOf(null);
  state.positions.list = undefined;
  state.positions.bySymbol = new Map();
  positionsPrint = printOf([]);
  state.account.current = null;
  state.account.list = null;
  state.market.book = null;
  state.market.error = null;
  state.locates.records = [];
  state.locates.log = [];
  if (footerTimer !== null) clearTimeout(footerTimer);
  footerTimer = null;
  state.connection.updatedAt = null;
  commit('metrics', 'positions', 'orders', 'account', 'book', 'locates', 'footer', 'market');
}

export function switchStarted(accountId) {
  state.connection.switching = String(accountId);
  state.orders.clear();
  state.unconfirmed.clear();
  commit('connection', 'orders');
}

export function switchFailed() {
  state.connection.switching = false;
  commit('connection');
}

export function takeConfig(cfg) {
  const type = (cfg && cfg.broker_type) || 'dxtrade';
  state.settings.brokerType = type;
  commit('settings');
}

export function takeBrokerChoice(type) {
  state.settings.brokerType = type;
  commit('settings');
}

export function takeHotkeys(list) {
  const map = state.settings.hotkeys;
  map.clear();
  if (Array.isArray(list)) {
    for (const b of list) {
      if (b && typeof b.key === 'string') {
        map.delete(b.key); // the later binding wins and is listed where it was loaded
        map.set(b.key, b);
      }
    }
  }
  commit('hotkeys');
}

export function takeTradingOptions(options) {
  state.settings.allowDelayedQuotes = !!(options && options.allow_delayed_quotes === true);
}

// The whole list of brackets ("brackets" event and get_brackets): each
// names its legs' order chain ids, its phase and its planned risk.
export function onBrackets(list) {
  if (!Array.isArray(list)) return;
  state.brackets.list = list.filter((b) => b && typeof b === 'object');
  commit('brackets');
}

// The day's risk figures ("risk-update" and get_risk): day P&L, trades,
// limits and the day's lock.
export function onRiskUpdate(payload) {
  if (!payload || typeof payload !== 'object') return;
  state.risk.figures = payload;
  commit('risk');
}

// A trip's report was shown to the trader.
export function riskTripShown(seq) {
  state.risk.tripSeen = seq;
}

// ---------------------------------------------------------------------------
// Market data of the followed symbol
// ---------------------------------------------------------------------------

// The order bar settled on `symbol` (null: none). Data of the previous symbol
// never shows under the new one.
export function takeMarketSymbol(symbol) {
  const m = state.market;
  const next = typeof symbol === 'string' && symbol !== '' ? symbol : null;
  if (next === m.symbol) return;
  m.symbol = next;
  m.book = null;
  m.error = null;
  m.ring.fill(undefined);
  m.count = 0;
  m.next = 0;
  commit('market', 'book', 'prints');
}

export function onDepthUpdate(payload) {
  const m = state.market;
  if (m.symbol === null || !payload || payload.symbol !== m.symbol) return;
  m.book = payload;
  if (m.error !== null) {
    m.error = null;
    commit('market');
  }
  commit('book');
}

// Where the print traded against the quote of its moment.
export function printClass(price, bid, ask) {
  if (isNum(ask) && price >= ask) return 'at-ask';
  if (isNum(bid) && price <= bid) return 'at-bid';
  if (isNum(bid) && isNum(ask)) return 'between';
  return 'no-quote';
}

export function onTimeAndSales(payload) {
  const m = state.market;
  if (m.symbol === null || !payload || !Array.isArray(payload.prints)) return;
  let taken = false;
  for (const p of payload.prints) {
    if (!p || p.symbol !== m.symbol || !isNum(p.price)) continue;
    m.ring[m.next] = {
      seq: ++m.seq,
      timeMs: p.timeMs,
      price: p.price,
      size: isNum(p.size) ? p.size : 0,
      exchange: typeof p.exchange === 'string' ? p.exchange : '',
      cls: printClass(p.price, p.bid, p.ask),
    };
    m.next = (m.next + 1) % TAPE_KEPT;
    if (m.count < TAPE_KEPT) m.count++;
    taken = true;
  }
  if (taken) {
    if (m.error !== null) {
      m.error = null;
      commit('market');
    }
    commit('prints');
  }
}

// The broker refused the followed symbol's market data: the Level 2 pane
// says why until data or another symbol comes.
export function onMarketDataError(payload) {
  const m = state.market;
  if (m.symbol === null || !payload || payload.symbol !== m.symbol) return;
  m.error = typeof payload.message === 'string' && payload.message !== '' ? payload.message : 'Market data refused for ' + m.symbol;
  m.book = null;
  commit('market', 'book');
}

// ---------------------------------------------------------------------------
// Short locates
// ---------------------------------------------------------------------------

function validLocate(rec) {
  return rec && typeof rec === 'object' && rec.id !== undefined && rec.id !== null && rec.id !== '';
}

function upsertLocate(rec, event) {
  const list = state.locates.records;
  const i = list.findIndex((r) => r.id === rec.id);
  if (i >= 0) list[i] = rec;
  else list.unshift(rec);
  const log = state.locates.log || (state.locates.log = []);
  log.push({ n: ++locateSeq, rec, event });
  if (log.length > LOCATE_LOG) log.splice(0, log.length - LOCATE_LOG);
}

export function onLocateUpdate(rec) {
  if (!validLocate(rec)) return;
  upsertLocate(rec, true);
  commit('locates');
}

function mergeLocateRequests(list) {
  if (!Array.isArray(list) || list.length === 0) return;
  for (const rec of list) if (validLocate(rec)) upsertLocate(rec, false);
  commit('locates');
}

export function takeLocateDestinations(codes) {
  state.locates.destinations = Array.isArray(codes) ? codes.map((c) => String(c)) : [];
  commit('destinations');
}
