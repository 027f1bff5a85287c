// Safety keys: cancel working orders and flatten positions in one press. They
// are built from the single-order commands, sent concurrently, and always end
// in one status that counts what went out and what failed: a partial failure
// must be seen, so it stays on the strip until the next safety action.

import { FINAL_STATUSES, $, errText, isNum, show, setObStatus } from './page.js';
import { state, subscribe } from './store.js';
import * as actions from './actions.js';

export const SAFETY_ACTIONS = new Set(['cancel_symbol', 'cancel_all', 'flatten_symbol', 'flatten_all']);

export const CONFIRM_MS = 5000;
const OK_SHOWN_MS = 6000;
// A flatten that went out is not sent again while the symbol's position has
// not moved since: the closing order may already be filled with the position
// update still on its way, and a second one would open the opposite position.
// The hold ends when the position changes, or once no order of the symbol is
// working after the closing order has had this long (ms) to show.
export const FLATTEN_HOLD_MS = 2000;
const flattened = new Map(); // symbol → { moves, at }: its position's change count when the flatten went out

let confirm = null; // pending flatten-all confirmation: { symbols, timer, listener }
let flattenBusy = false;
let stripTimer = null;

function plural(n, word) {
  return String(n) + ' ' + word + (n === 1 ? '' : 's');
}

// `kind`: 'busy', 'ok', 'failed' or 'confirm'. The order bar's status is cut to
// its width, so the strip carries the whole text.
function report(text, kind) {
  setObStatus(text);
  const strip = $('safety-strip');
  if (stripTimer !== null) clearTimeout(stripTimer);
  stripTimer = null;
  $('safety-text').textContent = text;
  strip.className = kind;
  show(strip, true);
  if (kind === 'ok') {
    stripTimer = setTimeout(() => {
      stripTimer = null;
      show(strip, false);
    }, OK_SHOWN_MS);
  }
}

export function dismissSafetyStrip() {
  if (confirm !== null) return; // the prompt goes only by Enter, Esc or its timeout
  if (stripTimer !== null) clearTimeout(stripTimer);
  stripTimer = null;
  show($('safety-strip'), false);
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
  if ((state.positions.moves.get(symbol) || 0) !== sent.moves) {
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

async function flatten(symbols) {
  flattenBusy = true;
  report('Flatten: sending ' + plural(symbols.length, 'order') + '...', 'busy');
  let r;
  try {
    const results = await Promise.allSettled(
      symbols.map((symbol) => actions.closePosition(symbol, 1.0, null)),
    );
    results.forEach((res, i) => {
      if (res.status === 'fulfilled') {
        flattened.set(symbols[i], { moves: state.positions.moves.get(symbols[i]) || 0, at: Date.now() });
      }
    });
    r = outcome(results);
  } finally {
    flattenBusy = false;
  }
  let text = 'Flatten: ' + plural(r.ok, 'order') + ' sent';
  if (r.failed > 0) text += ', ' + String(r.failed) + ' failed: ' + r.firstError;
  report(text, r.failed > 0 ? 'failed' : 'ok');
}

function endConfirm(text) {
  if (confirm === null) return;
  clearTimeout(confirm.timer);
  window.removeEventListener('keydown', confirm.listener, true);
  confirm = null;
  if (text !== null) report(text, 'ok');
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
      if (!state.connection.connected) return report('Not connected', 'failed');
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
  confirm = { symbols, timer, listener };
  window.addEventListener('keydown', listener, true);
  report('Flatten all ' + plural(symbols.length, 'position') + '? Enter to confirm, Esc to cancel', 'confirm');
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
