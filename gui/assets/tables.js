// Views of the metrics bar, the positions and orders tables (with the
// session's order history and its realised P&L), and the divider between the
// two sections.

import {
  FINAL_STATUSES, SEP, $, errText, orderKey, isNum, fmt2, timeOfDay, parseTime, el, show, setText, setClass, setObStatus,
} from './page.js';
import { PRICE_PACE_MS, requestRender, syncRows } from './scheduler.js';
import { state, subscribe } from './store.js';
import * as actions from './actions.js';
import { changeable, priceField } from './orderedit.js';

const METRIC_CELLS = [
  ['m-equity', 'equity', false],
  ['m-bp', 'stockBuyingPower', false],
  ['m-openpl', 'openPl', true],
  ['m-dayrpl', 'dayClosedPl', true],
  ['m-margin', 'initialMargin', false],
];

function drawMetrics() {
  const metrics = state.metrics;
  for (const [id, key, signed] of METRIC_CELLS) {
    const cell = $(id);
    if (!metrics) {
      cell.classList.remove('positive', 'negative');
      setText(cell, '--');
      continue;
    }
    let v = metrics[key];
    if (signed) {
      if (!isNum(v)) v = 0;
      cell.classList.toggle('positive', v >= 0);
      cell.classList.toggle('negative', v < 0);
    }
    setText(cell, fmt2(v));
  }
}

function positionLabel(p) {
  if (typeof p.symbol === 'string' && p.symbol !== '') return p.symbol;
  const code = p.positionKey && p.positionKey.positionCode;
  if (typeof code === 'string' && code !== '') return code;
  return '?';
}

function newRow(count) {
  const tr = document.createElement('tr');
  tr.cells_ = [];
  for (let i = 0; i < count; i++) {
    const td = document.createElement('td');
    tr.cells_.push(td);
    tr.append(td);
  }
  return tr;
}

// The action cell holds its button only while the row offers the action.
function setAction(tr, cell, label, className, onClick) {
  if (onClick === null) {
    if (tr.button_) {
      tr.button_.remove();
      tr.button_ = null;
    }
    return;
  }
  if (!tr.button_) {
    const btn = el('button', className, label);
    btn.type = 'button';
    btn.addEventListener('click', () => tr.onAction_());
    tr.button_ = btn;
    cell.append(btn);
  }
  tr.onAction_ = onClick;
}

function drawPositions() {
  const positions = state.connection.connected ? state.positions.list : [];
  const list = Array.isArray(positions) ? positions.filter((p) => p && typeof p === 'object') : [];
  setText($('pos-count'), String(list.length));
  syncRows($('positions-body'), list, positionLabel, () => newRow(9), updatePositionRow);
  show($('positions-empty'), list.length === 0);
}

function updatePositionRow(tr, p) {
  const [sym, qtyCell, avgCell, lastCell, plCell, cost, basis, stopCell, action] = tr.cells_;
  const symbol = positionLabel(p);
  const qty = isNum(p.quantity) ? p.quantity : 0;
  setClass(sym, 'sym');
  setText(sym, symbol);
  setClass(qtyCell, 'num ' + (qty >= 0 ? 'positive' : 'negative'));
  setText(qtyCell, qty.toFixed(1));
  // Average, last and open P&L per share held, from the live quote.
  const avg = actions.averagePriceOf(p);
  const quote = state.quotes.get(symbol);
  const last = quote && isNum(quote.last) && quote.last > 0 ? quote.last : null;
  setClass(avgCell, 'num');
  setText(avgCell, fmt2(avg));
  setClass(lastCell, 'num');
  setText(lastCell, fmt2(last));
  if (avg !== null && last !== null && qty !== 0) {
    const pl = (last - avg) * qty;
    setClass(plCell, 'num ' + (pl >= 0 ? 'positive' : 'negative'));
    setText(plCell, (pl >= 0 ? '+' : '') + pl.toFixed(2) + rMultiple(symbol, last));
  } else {
    setClass(plCell, 'num');
    setText(plCell, '--');
  }
  drawStopMark(stopCell, symbol, qty);
  setClass(cost, 'num');
  setText(cost, fmt2(p.cost));
  setClass(basis, 'num');
  setText(basis, fmt2(p.costBasis));
  setClass(action, 'action');
  setAction(tr, action, 'Close', 'row-btn btn-close', qty !== 0 ? () => closeFromRow(symbol) : null);
}

// The open P&L in R beside the dollars, for what risk-sized entries hold:
// " (+0.50R)", else nothing.
function rMultiple(symbol, last) {
  const r = actions.bracketR(symbol, last);
  if (r === null) return '';
  return ' (' + (r >= 0 ? '+' : '') + r.toFixed(2) + 'R)';
}

// Whether working stops protect the position: all of it, part, or none.
function drawStopMark(cell, symbol, qty) {
  if (qty === 0) {
    setClass(cell, '');
    setText(cell, '');
    return;
  }
  const cover = actions.stopCover(symbol, qty);
  const prices = cover.stops.map((o) => o.stopPrice).filter(isNum);
  // The nearest stop is the one that goes first.
  const first = prices.length === 0 ? null : qty > 0 ? Math.max(...prices) : Math.min(...prices);
  const at = first === null ? '' : ' @ ' + first.toFixed(2);
  const held = Math.abs(qty);
  if (cover.covered <= 0) {
    setClass(cell, 'stop-none');
    setText(cell, 'No stop');
  } else if (cover.covered + 1e-9 >= held) {
    setClass(cell, 'stop-full');
    setText(cell, 'Stop' + at);
  } else {
    setClass(cell, 'stop-part');
    setText(cell, 'Stop ' + String(cover.covered) + '/' + String(held) + at);
  }
}

async function closeFromRow(symbol) {
  const refused = actions.orderRefusal();
  if (refused !== null) return setObStatus(refused);
  const price = actions.limitPrice(symbol, actions.closeSide(symbol), 0.05);
  try {
    await actions.closePosition(symbol, 1.0, price);
    setObStatus('Closed ' + symbol);
  } catch (e) {
    setObStatus('Close error: ' + errText(e));
  }
}

function orderTime(o) {
  return o.transactionTime || o.issueTime || '';
}

function compareText(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

function hasChainId(o) {
  return o.orderChainId !== undefined && o.orderChainId !== null && o.orderChainId !== '';
}

function firstLegEffect(o) {
  const leg = Array.isArray(o.legs) && o.legs.length > 0 ? o.legs[0] : null;
  return leg && typeof leg === 'object' ? leg.positionEffect : undefined;
}

// Realised P&L of each closing order, matching fills against the instrument's
// opening lots first in, first out, in time order across the whole session.
function computeRealisedPnl(orders) {
  const ascending = orders.slice().sort((a, b) => compareText(orderTime(a), orderTime(b)));
  const lots = new Map();
  const pnl = new Map();
  for (const o of ascending) {
    const effect = firstLegEffect(o);
    if (effect !== 'OPENING' && effect !== 'CLOSING') continue;
    if (!FINAL_STATUSES.has(o.status) || !isNum(o.averagePrice)) continue;
    if (!isNum(o.filledQuantity) || o.filledQuantity === 0) continue;
    const instrument = o.instrument === undefined || o.instrument === null ? '' : String(o.instrument);
    const amount = Math.abs(o.filledQuantity);
    if (effect === 'OPENING') {
      if (!lots.has(instrument)) lots.set(instrument, []);
      lots.get(instrument).push({ price: o.averagePrice, remaining: amount });
      continue;
    }
    const queue = lots.get(instrument);
    if (!queue || queue.length === 0) continue;
    let left = amount;
    let sum = 0;
    while (left > 0 && queue.length > 0) {
      const lot = queue[0];
      const matched = Math.min(left, lot.remaining);
      sum += o.side === 'BUY' ? (lot.price - o.averagePrice) * matched : (o.averagePrice - lot.price) * matched;
      lot.remaining -= matched;
      left -= matched;
      if (lot.remaining <= 0.0001) queue.shift();
    }
    pnl.set(o, sum);
  }
  return pnl;
}

// A long history is drawn as the rows in sight and a few beyond each edge,
// between two spacers that keep the scroll height: the day's orders grow to
// hundreds, and laying out and updating every row on each change would cost
// the page more than everything else it draws. A short list is drawn whole.
const WINDOW_MIN = 60;
const OVERSCAN = 10; // rows drawn beyond each edge of the view
// The scroll container's offset and height, and a row's height as last laid
// out (0: not known yet, so the list is drawn whole once and measured).
const ordersView = { top: 0, height: 0, rowPx: 0 };

// Follows scrolling and size changes of the orders table: both change which rows are in sight.
export function followOrdersView() {
  const body = $('orders-body');
  const wrap = body.closest('.table-wrap');
  wrap.addEventListener('scroll', () => {
    ordersView.top = wrap.scrollTop;
    requestRender('orders');
  }, { passive: true });
  const measure = () => {
    const height = wrap.clientHeight;
    const drawn = body.rows.length;
    const rowPx = drawn > 0 ? body.offsetHeight / drawn : ordersView.rowPx;
    // Rows differ by a fraction of a pixel (collapsed borders): only a real
    // change of their height is worth a redraw.
    const resized = Math.abs(rowPx - ordersView.rowPx) >= 0.5;
    if (height === ordersView.height && !resized) return;
    ordersView.height = height;
    if (resized) ordersView.rowPx = rowPx;
    requestRender('orders');
  };
  const observer = new ResizeObserver(measure);
  observer.observe(wrap);
  observer.observe(body);
}

// The rows [first, end) of `count` to draw. `first` stays even, so the
// striping of a row does not change as the view scrolls.
function orderWindow(count) {
  const { top, height, rowPx } = ordersView;
  if (count <= WINDOW_MIN || rowPx <= 0 || height <= 0) return [0, count];
  const first = Math.max(0, Math.floor(top / rowPx) - OVERSCAN) & ~1;
  const end = Math.min(count, Math.ceil((top + height) / rowPx) + OVERSCAN);
  return first < end ? [first, end] : [0, Math.min(count, 2 * OVERSCAN)];
}

function setPad(id, px) {
  const pad = $(id);
  show(pad, px > 0);
  const height = px > 0 ? px + 'px' : '';
  if (pad.__height !== height) {
    pad.__height = height;
    pad.rows[0].style.height = height;
  }
}

// The history is drawn while connected; a lost connection empties the table
// and a reconnect shows the kept history again at once.
function drawOrders() {
  const all = state.connection.connected ? Array.from(state.orders.values()) : [];
  const pnl = computeRealisedPnl(all);
  const newestFirst = all.slice().sort((a, b) => compareText(orderTime(b), orderTime(a)));
  const { rows, roles } = groupBrackets(newestFirst);
  setText($('ord-count'), String(rows.length));
  const [first, end] = orderWindow(rows.length);
  const rowPx = ordersView.rowPx;
  setPad('orders-pad-top', first * rowPx);
  syncRows($('orders-body'), first === 0 && end === rows.length ? rows : rows.slice(first, end), orderKey,
    () => newRow(11), (tr, o) => updateOrderRow(tr, o, pnl, roles.get(o)));
  setPad('orders-pad-bottom', (rows.length - end) * rowPx);
  show($('orders-empty'), rows.length === 0);
}

// A bracket's stop and target go right beneath its entry, wherever their
// own times would put them; legs whose entry is not listed stay where they are.
function groupBrackets(orders) {
  const roles = new Map(); // order → 'entry' | 'stop' | 'target'
  const byChain = new Map();
  for (const o of orders) if (hasChainId(o)) byChain.set(String(o.orderChainId), o);
  const legsOf = new Map(); // entry order → its legs
  for (const b of state.brackets.list) {
    const entry = b.entryChainId == null ? undefined : byChain.get(String(b.entryChainId));
    if (entry === undefined) continue;
    roles.set(entry, 'entry');
    const legs = [];
    for (const [id, role] of [[b.stopChainId, 'stop'], [b.targetChainId, 'target']]) {
      const leg = id == null ? undefined : byChain.get(String(id));
      if (leg === undefined || roles.has(leg)) continue;
      roles.set(leg, role);
      legs.push(leg);
    }
    legsOf.set(entry, legs);
  }
  const rows = [];
  for (const o of orders) {
    const role = roles.get(o);
    if (role === 'stop' || role === 'target') continue;
    rows.push(o);
    if (legsOf.has(o)) rows.push(...legsOf.get(o));
  }
  return { rows, roles };
}

const ROLE_TEXT = { entry: ' \u00b7 entry', stop: ' \u00b7 stop', target: ' \u00b7 target' };

function updateOrderRow(tr, o, pnl, role) {
  const final = FINAL_STATUSES.has(o.status);
  // Last seen working before the connection was lost, and not in the new
  // session's list: shown as such, and offered no cancel.
  const key = orderKey(o);
  const unconfirmed = !final && state.unconfirmed.has(key);
  // The chosen working order: its price (the stop of a stop order) takes a
  // typed price on a click and moves with the nudge keys.
  const chosen = state.selection.order === key && changeable(key, o);
  tr.orderKey_ = key;
  const look = final ? 'final' : unconfirmed ? 'unconfirmed' : chosen ? 'selected' : '';
  setClass(tr, role === 'stop' || role === 'target' ? (look + ' bracket-leg').trim() : look);
  const [sym, side, type, qtyCell, limit, stop, fill, pnlCell, status, time, action] = tr.cells_;
  const qty = isNum(o.quantity) ? Math.abs(o.quantity) : null;
  setClass(sym, 'sym');
  setText(sym, String(o.instrument || '?'));
  setClass(side, o.side === 'BUY' ? 'buy' : 'sell');
  setText(side, o.side == null ? '' : String(o.side));
  setClass(type, '');
  setText(type, (o.type == null ? '' : String(o.type)) + (role === undefined ? '' : ROLE_TEXT[role]));
  setClass(qtyCell, 'num');
  setText(qtyCell, qty === null ? '--' : qty.toFixed(1));
  const edits = chosen ? priceField(o) : null;
  setClass(limit, edits === 'limitPrice' ? 'num editable' : 'num');
  if (!limit.querySelector('input')) setText(limit, fmt2(o.limitPrice));
  setClass(stop, edits === 'stopPrice' ? 'num editable' : 'num');
  if (!stop.querySelector('input')) setText(stop, fmt2(o.stopPrice));
  setClass(fill, 'num');
  setText(fill, fmt2(o.averagePrice));
  if (hasChainId(o) && pnl.has(o)) {
    const v = pnl.get(o);
    setText(pnlCell, (v >= 0 ? '+' : '') + v.toFixed(2));
    setClass(pnlCell, 'num pnl ' + (v >= 0 ? 'positive' : 'negative'));
  } else {
    setText(pnlCell, '--');
    setClass(pnlCell, 'num');
  }
  setClass(status, 'status');
  const statusText = o.status == null ? '' : String(o.status);
  setText(status, unconfirmed ? statusText + SEP + 'not confirmed' : statusText);
  // The broker's reason for a rejection is kept at hand as the cell's tooltip.
  let reason = typeof o.rejectReason === 'string' ? o.rejectReason : '';
  if (unconfirmed) reason = 'Not confirmed since the reconnect';
  if (status.title !== reason) {
    if (reason === '') status.removeAttribute('title');
    else status.title = reason;
  }
  const when = parseTime(orderTime(o));
  setClass(time, 'time');
  setText(time, when ? timeOfDay(when) : '--');
  setClass(action, 'action');
  const chainId = hasChainId(o) ? String(o.orderChainId) : null;
  setAction(tr, action, 'Cancel', 'row-btn btn-cancel', chainId !== null && !final && !unconfirmed ? () => cancelOrder(chainId) : null);
}

async function cancelOrder(chainId) {
  try {
    await actions.cancelOrder(chainId);
  } catch (e) {
    setObStatus('Cancel error: ' + errText(e));
  }
}

subscribe('metrics', ['metrics'], drawMetrics);
// A change of the positions themselves shows at once; prices moving their
// P&L wait for the pace.
subscribe('positions', ['positions', 'connection', 'orders', 'brackets'], drawPositions);
subscribe('position-prices', ['quotes'], drawPositions, PRICE_PACE_MS);
subscribe('orders', ['orders', 'connection', 'selection', 'brackets'], drawOrders);

// ---------------------------------------------------------------------------
// Divider between positions and orders
// ---------------------------------------------------------------------------

let drag = null;
const MIN_SECTION = 0.15;

export function onDividerDown(e) {
  if (e.button !== 0) return;
  e.preventDefault();
  const handle = $('resize-handle');
  const total = $('main-area').clientHeight - handle.offsetHeight;
  if (total <= 0) return;
  drag = {
    startY: e.clientY,
    total,
    positions: $('positions-section').offsetHeight / total,
  };
  document.body.classList.add('resizing');
  handle.classList.add('dragging');
}

export function onDividerMove(e) {
  if (!drag) return;
  let top = drag.positions + (e.clientY - drag.startY) / drag.total;
  top = Math.min(Math.max(top, MIN_SECTION), 1 - MIN_SECTION);
  $('positions-section').style.flex = top + ' 1 0px';
  $('orders-section').style.flex = 1 - top + ' 1 0px';
}

export function onDividerUp() {
  if (!drag) return;
  drag = null;
  document.body.classList.remove('resizing');
  $('resize-handle').classList.remove('dragging');
}
