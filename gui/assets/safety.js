// Safety keys: cancel working orders and flatten positions in one press. They
// are built from the single-order commands, sent concurrently, and always end
// in one status that counts what went out and what failed: a partial failure
// must be seen, so it stays on the strip until the next safety action.

import { page, FINAL_STATUSES, $, call, errText, isNum, show, setObStatus } from './page.js';

export const SAFETY_ACTIONS = new Set(['cancel_symbol', 'cancel_all', 'flatten_symbol', 'flatten_all']);

export const CONFIRM_MS = 5000;
const OK_SHOWN_MS = 6000;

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
  for (const o of page.sessionOrders.values()) {
    if (o.orderChainId === undefined || o.orderChainId === null || o.orderChainId === '') continue;
    if (FINAL_STATUSES.has(o.status)) continue;
    if (symbol !== null && o.instrument !== symbol) continue;
    out.push(String(o.orderChainId));
  }
  return out;
}

function openPositions(symbol) {
  const out = [];
  for (const [sym, qty] of page.cachedPositions) {
    if (symbol !== null && sym !== symbol) continue;
    if (isNum(qty) && qty !== 0) out.push(sym);
  }
  return out;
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
  const r = outcome(await Promise.allSettled(ids.map((id) => call('cancel_order', { orderChainId: id }))));
  let text = 'Cancelled ' + plural(r.ok, 'order');
  if (r.failed > 0) text += ', ' + String(r.failed) + ' failed: ' + r.firstError;
  report(text, r.failed > 0 ? 'failed' : 'ok');
}

async function flatten(symbols) {
  flattenBusy = true;
  report('Flatten: sending ' + plural(symbols.length, 'order') + '...', 'busy');
  let r;
  try {
    r = outcome(
      await Promise.allSettled(
        symbols.map((symbol) => call('close_symbol_position', { symbol, fraction: 1.0, price: null })),
      ),
    );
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
      if (!page.connected) return report('Not connected', 'failed');
      const still = openPositions(null).filter((s) => named.includes(s));
      if (still.length === 0) return report('No positions', 'ok');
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

// Drops a pending confirmation (the connection went away).
export function cancelSafetyConfirm() {
  endConfirm('Flatten all cancelled');
}

// Runs one safety action; `symbol` is the order bar's symbol ('' when none).
export async function runSafetyAction(action, symbol) {
  const needsSymbol = action === 'cancel_symbol' || action === 'flatten_symbol';
  if (needsSymbol && !symbol) return setObStatus('Enter symbol first');
  if (!page.connected) return setObStatus('Not connected');
  if (confirm !== null) return; // a prompt is open; its own listener has the keys
  switch (action) {
    case 'cancel_symbol':
      return cancelOrders(symbol);
    case 'cancel_all':
      return cancelOrders(null);
    case 'flatten_symbol':
    case 'flatten_all': {
      if (flattenBusy) return report('Flatten already in progress', 'busy');
      const symbols = openPositions(action === 'flatten_symbol' ? symbol : null);
      if (symbols.length === 0) {
        return report(action === 'flatten_symbol' ? 'No position in ' + symbol : 'No positions', 'ok');
      }
      if (action === 'flatten_symbol') return flatten(symbols);
      return askFlattenAll(symbols);
    }
    default:
      return undefined;
  }
}
