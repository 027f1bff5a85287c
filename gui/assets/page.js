// Page-wide state shared by the page's modules, and the small helpers they all
// use. Native code is reached only through the bridge's window.invoke(command,
// args) and window.listen(event, handler); every text that comes from a broker
// or the configuration goes into the page with textContent.

export const page = {
  connected: false,
  configModalOpen: false,
  currentBrokerLabel: 'Disconnected',
  splashOpen: true, // the overlay is in the page from the first paint
  hotkeyMap: new Map(),
  updatePending: false,
  sessionOrders: new Map(),
  currentPrices: new Map(),
  currentMetrics: null,
  cachedPositions: new Map(),
  brokerType: 'dxtrade', // raw broker type last put into the dialog's choice
};

export const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);
export const ELLIPSIS = '\u2026';
export const SEP = ' \u00b7 ';

export function $(id) {
  return document.getElementById(id);
}

// Looked up at every call: the bridge may be replaced after the page loaded.
export function call(command, args) {
  return window.invoke(command, args === undefined ? {} : args);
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
export function setText(node, text) {
  if (node.__text !== text) {
    node.__text = text;
    node.textContent = text;
  }
}

export function setClass(node, className) {
  if (node.__class !== className) {
    node.__class = className;
    node.className = className;
  }
}

export function setStatus(text) {
  $('status-text').textContent = text;
}

export function setObStatus(text) {
  $('ob-status').textContent = text;
}

export function textOf(v) {
  return v === undefined || v === null ? '' : String(v);
}
