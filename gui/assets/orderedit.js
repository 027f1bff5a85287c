// Changing a working order from the orders table: the chosen row's price (the
// stop of a stop order, else the limit) moves by ticks with the nudge keys, or
// takes a typed price. Presses made while a change is on its way add up and go
// out as one change once it is answered. A stop moved to where it would
// trigger at once goes out only on a second press, as new stops do.

import { $, errText, isNum, setObStatus, show } from './page.js';
import { state, subscribe } from './store.js';
import * as actions from './actions.js';
import { selectOrder } from './intake.js';

// Nudge actions and their direction; a binding's `quantity` is the number of ticks.
export const NUDGE_ACTIONS = new Map([
  ['order_price_up', 1],
  ['order_price_down', -1],
]);
// The nudge keys a configuration does not name otherwise: one tick, ten with Shift.
export const DEFAULT_NUDGE_KEYS = new Map([
  ['ArrowUp', { key: 'ArrowUp', action: 'order_price_up', quantity: 1 }],
  ['ArrowDown', { key: 'ArrowDown', action: 'order_price_down', quantity: 1 }],
  ['Shift+ArrowUp', { key: 'Shift+ArrowUp', action: 'order_price_up', quantity: 10 }],
  ['Shift+ArrowDown', { key: 'Shift+ArrowDown', action: 'order_price_down', quantity: 10 }],
]);

// ---------------------------------------------------------------------------
// The warning line and the second press
// ---------------------------------------------------------------------------

export const ARMED_MS = 10000; // how long a warned order waits for its second press
let armed = null; // { sig, at }

export function showWarning(text) {
  const line = $('ob-warning');
  line.textContent = text === null ? '' : text;
  show(line, text !== null);
}

// True when `sig` (the order as it would go out) was warned about just before:
// this is its second press. Otherwise shows `warning` and waits for one.
export function secondPress(sig, warning) {
  const now = Date.now();
  if (armed !== null && armed.sig === sig && now - armed.at < ARMED_MS) {
    armed = null;
    showWarning(null);
    return true;
  }
  armed = { sig, at: now };
  showWarning(warning);
  return false;
}

export function disarm() {
  armed = null;
  showWarning(null);
}

// ---------------------------------------------------------------------------
// The chosen order and its changes
// ---------------------------------------------------------------------------

function hasChainId(o) {
  return o.orderChainId !== undefined && o.orderChainId !== null && o.orderChainId !== '';
}

// An order the table offers for change: working, confirmed, with a chain id
// and a price to move.
export function changeable(key, o) {
  return hasChainId(o) && actions.isWorking(key, o) && isNum(o[priceField(o)]);
}

export function priceField(o) {
  return actions.isStopType(o.type) ? 'stopPrice' : 'limitPrice';
}

export function selectedOrder() {
  const key = state.selection.order;
  if (key === null || !state.connection.connected) return null;
  const o = state.orders.get(key);
  return o && changeable(key, o) ? [key, o] : null;
}

// order key → { chainId, order, target, cur: { stopPrice, limitPrice }, inFlight, from }:
// the price asked for last, kept after its answer until the state shows the
// order moved (`from` is the price the state showed when it was asked), so
// that a press in between builds on it rather than on the old price.
const pending = new Map();

function pendingFor(key, o) {
  const p = pending.get(key);
  if (p && !p.inFlight && o[priceField(o)] !== p.from) {
    pending.delete(key);
    return undefined;
  }
  return p;
}

function label(o) {
  return String(o.instrument || '?') + (priceField(o) === 'stopPrice' ? ' stop' : ' limit');
}

// Moves the chosen order's price by `ticks`; false when no order is chosen.
export function nudgeSelected(ticks) {
  const sel = selectedOrder();
  if (sel === null) return false;
  const [key, o] = sel;
  const p = pendingFor(key, o);
  const current = p ? p.target : o[priceField(o)];
  const tick = actions.tickOf(o.instrument, current);
  const target = actions.roundToTick(current + ticks * tick, tick);
  if (!(target > 0)) return true;
  changePrice(key, o, target, 'the same key');
  return true;
}

// Asks for `price` on the order of `key`; `again` names what sends a warned
// stop. False when it waits for that second press.
export function changePrice(key, o, price, again) {
  const field = priceField(o);
  if (field === 'stopPrice') {
    const why = actions.immediateStop(o.instrument, o.side, price);
    if (why !== null && !secondPress('modify:' + key + ':' + price, why + '. Press ' + again + ' again to move it there')) {
      setObStatus(why);
      return false;
    }
  }
  let p = pendingFor(key, o);
  if (!p) {
    p = {
      chainId: String(o.orderChainId),
      order: o,
      target: price,
      cur: { stopPrice: o.stopPrice, limitPrice: o.limitPrice },
      inFlight: false,
      from: o[field],
    };
    pending.set(key, p);
  }
  p.target = price;
  if (!p.inFlight) send(key, p);
  return true;
}

async function send(key, p) {
  const o = p.order;
  const price = p.target;
  const change = {};
  if (priceField(o) === 'stopPrice') {
    change.stopPrice = price;
    // A stop limit keeps the distance from its stop to its limit.
    if (o.type === 'STOP_LIMIT' && isNum(p.cur.limitPrice) && isNum(p.cur.stopPrice)) {
      const tick = actions.tickOf(o.instrument, price);
      change.price = actions.roundToTick(p.cur.limitPrice + (price - p.cur.stopPrice), tick);
    }
  } else {
    change.price = price;
  }
  p.inFlight = true;
  setObStatus('Moving ' + label(o) + ' to ' + String(price) + '...');
  let answer;
  try {
    answer = await actions.modifyOrder(p.chainId, change);
  } catch (e) {
    pending.delete(key);
    setObStatus('Error: ' + errText(e));
    return;
  }
  p.inFlight = false;
  p.cur = { stopPrice: change.stopPrice !== undefined ? change.stopPrice : p.cur.stopPrice,
    limitPrice: change.price !== undefined ? change.price : p.cur.limitPrice };
  // A broker that replaces gives the order a new chain id: the choice and the
  // presses still to send follow it.
  let at = key;
  const replaced = actions.replacementKey(answer);
  if (replaced !== null && replaced !== key) {
    pending.delete(key);
    pending.set(replaced, p);
    p.chainId = replaced;
    at = replaced;
    if (state.selection.order === key) selectOrder(replaced);
  }
  setObStatus(label(o) + ' moved to ' + String(price));
  if (p.target !== price) send(at, p);
}

// A warning and its pending second press end with the session.
subscribe('order-edit', ['connection'], () => {
  if (!state.connection.connected) disarm();
});

// A click in the orders table: a working order's row is chosen; a click on
// the chosen row's price opens it for a typed price.
export function onOrderRowClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target || target.closest('button') || target.closest('input')) return;
  const tr = target.closest('tr');
  const key = tr && tr.orderKey_;
  if (typeof key !== 'string') return;
  const o = state.orders.get(key);
  if (!o || !changeable(key, o) || !state.connection.connected) {
    selectOrder(null);
    return;
  }
  const cell = target.closest('td');
  if (state.selection.order === key && cell && cell.classList.contains('editable')) {
    editPrice(cell, key, o);
    return;
  }
  selectOrder(key);
}

function editPrice(cell, key, o) {
  if (cell.querySelector('input')) return;
  const input = document.createElement('input');
  input.type = 'number';
  input.step = 'any';
  input.min = '0';
  input.className = 'price-edit';
  const p = pendingFor(key, o);
  const now = p ? p.target : o[priceField(o)];
  input.value = isNum(now) ? String(now) : '';
  const close = () => {
    input.remove();
    cell.__text = undefined; // the next draw writes the price back
    cell.textContent = isNum(o[priceField(o)]) ? o[priceField(o)].toFixed(2) : '--';
  };
  input.addEventListener('keydown', (e) => {
    // The page's keys (Escape for the dialog among them) stay out of the field.
    e.stopPropagation();
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const v = input.value.trim() === '' ? NaN : Number(input.value);
      if (!isNum(v) || v <= 0) return setObStatus('Enter price');
      const current = state.orders.get(key) || o;
      if (changePrice(key, current, v, 'Enter')) close();
    }
  });
  input.addEventListener('blur', () => setTimeout(close, 0));
  cell.textContent = '';
  cell.append(input);
  input.focus();
  input.select();
}
