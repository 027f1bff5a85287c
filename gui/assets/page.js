// The small helpers every page module uses: no state of the page lives here
// (that is store.js). Every text that comes from a broker or the configuration
// goes into the page as text, never as markup.

export const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);
export const ELLIPSIS = '\u2026';
export const SEP = ' \u00b7 ';

export function $(id) {
  return document.getElementById(id);
}

export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

export function fmt2(v) {
  return isNum(v) ? v.toFixed(2) : '--';
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

export function timeOfDay(d) {
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

export function parseTime(text) {
  if (typeof text !== 'string' || text === '') return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : new Date(t);
}

// Prices go out in cents; toPrecision drops binary noise first so that a true
// half cent rounds upward instead of whichever side the float lands on.
export function roundCents(v) {
  return Math.round(Number((v * 100).toPrecision(12))) / 100;
}

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

export function show(node, visible) {
  node.classList.toggle('hidden', !visible);
}

// Writes only what differs from the last write through these helpers, so a
// row refreshed with unchanged data touches nothing in the document.
// A changed text is written into the node's one text node, so the browser
// relays out that text only, instead of removing a node and inserting another.
export function setText(node, text) {
  if (node.__text === text) return;
  node.__text = text;
  const t = node.firstChild;
  if (t !== null && t.nodeType === 3 && t.nextSibling === null) t.data = text;
  else node.textContent = text;
}

export function setClass(node, className) {
  if (node.__class !== className) {
    node.__class = className;
    node.className = className;
  }
}

// Status lines are written by many hands: they compare with what they show.
function setLine(node, text) {
  if (node.textContent === text) return;
  node.__text = text;
  const t = node.firstChild;
  if (t !== null && t.nodeType === 3 && t.nextSibling === null) t.data = text;
  else node.textContent = text;
}

export function setStatus(text) {
  setLine($('status-text'), text);
}

export function setObStatus(text) {
  setLine($('ob-status'), text);
}

// Shift+click on a Level 2 price or a print: the price becomes the order
// bar's stop (the bracket's stop, or a stop order's trigger when that is the type).
export function takeStopPrice(text) {
  const stopType = $('ob-type').value === 'STOP_MARKET' || $('ob-type').value === 'STOP_LIMIT';
  $(stopType ? 'ob-stop' : 'ob-risk-stop').value = text;
}

export function textOf(v) {
  return v === undefined || v === null ? '' : String(v);
}

// An order's identity in the session history.
export function orderKey(o) {
  for (const v of [o.orderChainId, o.orderId]) {
    if (v !== undefined && v !== null && v !== '') return String(v);
  }
  return null;
}
