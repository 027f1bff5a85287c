// Safety keys: cancel working orders and flatten positions in one press.
// Cancels go out concurrently, one per order; a flatten is one native command
// that cancels the symbols' working orders first, closes what is left and
// follows each close to its end. Each ends in one status that counts what
// happened. A failure or rejection stays on the strip until the trader
// dismisses it; an armed flatten-all prompt stays in sight until answered,
// whatever other results arrive meanwhile (they go to the order bar's status).

import { FINAL_STATUSES, $, errText, isNum, show, setObStatus } from './page.js';
import { state, subscribe } from './store.js';
import * as actions from './actions.js';

export const SAFETY_ACTIONS = new Set(['cancel_symbol', 'cancel_all', 'flatten_symbol', 'flatten_all']);

export const CONFIRM_MS = 5000;
const OK_SHOWN_MS = 6000;
const KEPT_FAILURES = 3; // failures not yet dismissed, newest first
// A flatten that went out is not sent again while the symbol's position has
// not moved since: the closing order may already be filled with the position
// update still on its way, and a second one would open the opposite position.
// The hold ends when the position changes, or once no order of the symbol is
// working after the closing order has had this long (ms) to show.
export const FLATTEN_HOLD_MS = 2000;
// symbol → { moves, at, account }: its position's change count when the
// flatten went out, and the account it went out for.
const flattened = new Map();

let confirm = null; // pending flatten-all confirmation: { symbols, timer, listener, text }
let flattenBusy = false;
let stripTimer = null;
let failures = []; // failure texts on the strip until dismissed
let latest = null; // { text, kind } of the latest other result, while the strip shows it

function plural(n, word) {
  return String(n) + ' ' + word + (n === 1 ? '' : 's');
}

// `kind`: 'busy', 'ok', 'failed' or 'confirm'. The order bar's status is cut to
// its width, so the strip carries the whole text.
function report(text, kind) {
  setObStatus(text);
  if (kind === 'failed') failures = [text].concat(failures.filter((f) => f !== text)).slice(0, KEPT_FAILURES);
  else if (kind !== 'confirm') latest = { text, kind };
  drawStrip();
}

// What the strip shows: an armed prompt above all, else failures not yet
// dismissed, else the latest result (a success goes by itself).
function drawStrip() {
  const strip = $('safety-strip');
  if (stripTimer !== null) clearTimeout(stripTimer);
  stripTimer = null;
  let text;
  let kind;
  if (confirm !== null) [text, kind] = [confirm.text, 'confirm'];
  else if (failures.length > 0) [text, kind] = [failures.join(' | '), 'failed'];
  else if (latest !== null) [text, kind] = [latest.text, latest.kind];
  else return show(strip, false);
  $('safety-text').textContent = text;
  strip.className = kind;
  show(strip, true);
  if (kind === 'ok') {
    stripTimer = setTimeout(() => {
      stripTimer = null;
      latest = null;
      show(strip, false);
    }, OK_SHOWN_MS);
  }
}

export function dismissSafetyStrip() {
  if (confirm !== null) return; // the prompt goes only by Enter, Esc or its timeout
  failures = [];
  latest = null;
  drawStrip();
}

// Same rule as the orders table's Cancel button.
function workingOrders(symbol) {
  const out = [];
  for (const [key, o] of state.orders) {
    if (state.unconfirmed.has(key)) continue; // not seen in this session: nothing to cancel

    if (o.orderChainId === undefined || o.orderChainId === null || o.orderChainId === '') continue;
    if (FINAL_STATUSES.has(o.status)) continue;
    if (symbol !== null && o.instrument !== symbol) continue;
    out.push(String(o.orderChainId));
  }
  return out;
}

function openPositions(symbol) {
  const out = [];
  for (const [sym, qty] of state.positions.bySymbol) {
    if (symbol !== null && sym !== symbol) continue;
    if (isNum(qty) && qty !== 0) out.push(sym);
  }
  return out;
}

// A flattened symbol whose position moved since is free again, even if it
// came back to the same size before the next press.
function flattenHeld(symbol) {
  const sent = flattened.get(symbol);
  if (sent === undefined) return false;
  // Another account's position of the same size is not the one flattened.
  if ((state.positions.moves.get(symbol) || 0) !== sent.moves || sent.account !== actions.currentAccount()) {
    flattened.delete(symbol);
    return false;
  }
  if (Date.now() - sent.at >= FLATTEN_HOLD_MS && workingOrders(symbol).length === 0) {
    flattened.delete(symbol);
    return false;
  }
  return true;
}

function outcome(results) {
  const failed = results.filter((r) => r.status === 'rejected');
  return {
    ok: results.length - failed.length,
    failed: failed.length,
    firstError: failed.length > 0 ? errText(failed[0].reason) : '',
  };
}

async function cancelOrders(symbol) {
  const ids = workingOrders(symbol);
  if (ids.length === 0) {
    report(symbol === null ? 'No working orders' : 'No working orders for ' + symbol, 'ok');
    return;
  }
  report('Cancelling ' + plural(ids.length, 'order') + '...', 'busy');
  const r = outcome(await Promise.allSettled(ids.map((id) => actions.cancelOrder(id))));
  let text = 'Cancelled ' + plural(r.ok, 'order');
  if (r.failed > 0) text += ', ' + String(r.failed) + ' failed: ' + r.firstError;
  report(text, r.failed > 0 ? 'failed' : 'ok');
}

const OUTCOMES = [
  ['filled', 'filled'],
  ['working', 'still working'],
  ['cancelled', 'cancelled'],
  ['rejected', 'rejected'],
  ['failed', 'failed'],
  ['skipped', 'not sent'],
];

// One line for a flatten's answer, e.g. "Flatten: 2 filled, 1 rejected: <reason>".
export function flattenSummary(answer) {
  const a = answer && typeof answer === 'object' ? answer : {};
  const closes = Array.isArray(a.closes) ? a.closes.filter((c) => c && typeof c === 'object') : [];
  const cancelFailures = Array.isArray(a.cancelFailures) ? a.cancelFailures.filter((c) => c && typeof c === 'object') : [];
  const parts = [];
  for (const [outcome, label] of OUTCOMES) {
    const n = closes.filter((c) => c.outcome === outcome).length;
    if (n > 0) parts.push(String(n) + ' ' + label);
  }
  if (isNum(a.cancelled) && a.cancelled > 0) parts.push(plural(a.cancelled, 'working order') + ' cancelled first');
  if (cancelFailures.length > 0) parts.push(plural(cancelFailures.length, 'cancel') + ' failed');
  const reasonOf = (list) => {
    const hit = list.find((c) => typeof c.reason === 'string' && c.reason !== '');
    return hit ? hit.reason : '';
  };
  const bad = closes.filter((c) => c.outcome === 'rejected' || c.outcome === 'failed');
  const reason = reasonOf(bad) || reasonOf(cancelFailures) || reasonOf(closes.filter((c) => c.outcome !== 'filled'));
  let text = 'Flatten: ' + (parts.length > 0 ? parts.join(', ') : 'nothing to close');
  if (reason !== '') text += ': ' + reason;
  let kind = 'ok';
  if (bad.length > 0 || cancelFailures.length > 0) kind = 'failed';
  else if (closes.some((c) => c.outcome !== 'filled')) kind = 'busy';
  return { text, kind, closes };
}

async function flatten(symbols) {
  flattenBusy = true;
  report('Flatten: closing ' + plural(symbols.length, 'position') + '...', 'busy');
  const account = actions.currentAccount();
  let answer;
  try {
    answer = await actions.flattenPositions(symbols);
    if (typeof answer === 'string') answer = JSON.parse(answer);
  } catch (e) {
    return report('Flatten failed: ' + errText(e), 'failed');
  } finally {
    flattenBusy = false;
  }
  const r = flattenSummary(answer);
  // A close that went out holds its symbol until the position moves.
  for (const c of r.closes) {
    if (c.orderChainId !== null && c.orderChainId !== undefined && (c.outcome === 'filled' || c.outcome === 'working')) {
      flattened.set(c.symbol, { moves: state.positions.moves.get(c.symbol) || 0, at: Date.now(), account });
    }
  }
  report(r.text, r.kind);
}

function endConfirm(text) {
  if (confirm === null) return;
  clearTimeout(confirm.timer);
  window.removeEventListener('keydown', confirm.listener, true);
  confirm = null;
  if (text !== null) report(text, 'ok');
  else drawStrip();
}

// Asks before flattening everything. Only the positions named in the prompt
// are flattened, and only those still open when the trader confirms.
function askFlattenAll(symbols) {
  const listener = (e) => {
    if (e.key === 'Control' || e.key === 'Alt' || e.key === 'Shift' || e.key === 'Meta') return;
    // The prompt owns the keyboard: no key reaches the hotkeys or the inputs.
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.repeat) return; // the held key that asked does not answer
    if (e.key === 'Enter') {
      const named = confirm.symbols;
      endConfirm(null);
      const refused = actions.orderRefusal();
      if (refused !== null) return report(refused, 'failed');
      const open = openPositions(null).filter((s) => named.includes(s));
      const still = open.filter((s) => !flattenHeld(s));
      if (open.length === 0) return report('No positions', 'ok');
      if (still.length === 0) return report(alreadySent(open), 'busy');
      flatten(still);
    } else {
      endConfirm('Flatten all cancelled');
    }
  };
  const timer = setTimeout(() => endConfirm('Flatten all timed out'), CONFIRM_MS);
  const text = 'Flatten all ' + plural(symbols.length, 'position') + '? Enter to confirm, Esc to cancel';
  confirm = { symbols, timer, listener, text };
  window.addEventListener('keydown', listener, true);
  report(text, 'confirm');
}

function alreadySent(symbols) {
  return 'Flatten already sent for ' + (symbols.length === 1 ? symbols[0] : plural(symbols.length, 'position'));
}

// The connection went away: a pending confirmation is dropped, and holds on
// flattened symbols end (a new session brings its own positions).
function cancelSafetyConfirm() {
  flattened.clear();
  endConfirm('Flatten all cancelled');
}

subscribe('safety', ['connection'], () => {
  if (!state.connection.connected) cancelSafetyConfirm();
});

// Runs one safety action; `symbol` is the order bar's symbol ('' when none).
export async function runSafetyAction(action, symbol) {
  const needsSymbol = action === 'cancel_symbol' || action === 'flatten_symbol';
  if (needsSymbol && !symbol) return setObStatus('Enter symbol first');
  if (!state.connection.connected) return setObStatus('Not connected');
  if (confirm !== null) return; // a prompt is open; its own listener has the keys
  if (action !== 'cancel_symbol' && action !== 'cancel_all') {
    const refused = actions.orderRefusal();
    if (refused !== null) return setObStatus(refused);
  }
  switch (action) {
    case 'cancel_symbol':
      return cancelOrders(symbol);
    case 'cancel_all':
      return cancelOrders(null);
    case 'flatten_symbol':
    case 'flatten_all': {
      if (flattenBusy) return report('Flatten already in progress', 'busy');
      const open = openPositions(action === 'flatten_symbol' ? symbol : null);
      if (open.length === 0) {
        return report(action === 'flatten_symbol' ? 'No position in ' + symbol : 'No positions', 'ok');
      }
      const symbols = open.filter((s) => !flattenHeld(s));
      if (symbols.length === 0) return report(alreadySent(open), 'busy');
      if (action === 'flatten_symbol') return flatten(symbols);
      return askFlattenAll(symbols);
    }
    default:
      return undefined;
  }
}
