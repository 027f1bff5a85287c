'use strict';

// The whole user interface. Native code is reached only through the bridge's
// window.invoke(command, args) and window.listen(event, handler); every text that
// comes from a broker or the configuration goes into the page with textContent.

// ---------------------------------------------------------------------------
// Page-wide state
// ---------------------------------------------------------------------------

let connected = false;
let configModalOpen = false;
let currentBrokerLabel = 'Disconnected';
let splashOpen = true; // the overlay is in the page from the first paint
const hotkeyMap = new Map();
let updatePending = false;
const sessionOrders = new Map();
const currentPrices = new Map();
let currentMetrics = null;
let cachedPositions = new Map();

let brokerType = 'dxtrade'; // raw broker type last put into the dialog's choice
let accountIdsKey = null;
let footerTimer = null;
let currentSide = 'BUY';
let lookupTimer = null;
let themeIndex = 0;

let locatePaneOpen = false;
let activeLocate = null;
let locateHistory = [];
let locateCountdownTimer = null;
let shortLocateDestinations = [];
// Offers (id and expiry) that already ran out and were declined automatically.
// The state keeps such a request as QUOTED until the desk reports otherwise, so
// every later state update would otherwise show it again and decline it again.
const spentOffers = new Set();

const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);
const LOCATE_DONE_STATUSES = new Set(['ACCEPTED', 'DECLINED', 'EXPIRED', 'FAILED']);
const THEMES = [
  ['default', 'Default'],
  ['terminal', 'Terminal Green'],
  ['cyberpunk', 'Neon Cyberpunk'],
  ['blood', 'Blood Red'],
  ['metal', 'Metal'],
];
const ACTION_LABELS = {
  limit_buy: 'Limit Buy',
  limit_sell: 'Limit Sell',
  market_buy: 'Market Buy',
  market_sell: 'Market Sell',
  close_position: 'Close Position',
  close_half: 'Close Half',
  fill_half_bp: '50% Buying Power',
  fill_full_bp: '100% Buying Power',
};
const ELLIPSIS = '\u2026';
const SEP = ' \u00b7 ';

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function call(command, args) {
  return window.invoke(command, args === undefined ? {} : args);
}

function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function fmt2(v) {
  return isNum(v) ? v.toFixed(2) : '--';
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function timeOfDay(d) {
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

function parseTime(text) {
  if (typeof text !== 'string' || text === '') return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : new Date(t);
}

// Prices go out in cents; toPrecision drops binary noise first so that a true
// half cent rounds upward instead of whichever side the float lands on.
function roundCents(v) {
  return Math.round(Number((v * 100).toPrecision(12))) / 100;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function show(node, visible) {
  node.classList.toggle('hidden', !visible);
}

function setStatus(text) {
  $('status-text').textContent = text;
}

function setObStatus(text) {
  $('ob-status').textContent = text;
}

function brokerLabelFor(type) {
  if (type === 'dxtrade') return 'dxTrade';
  if (type === 'ibkr') return 'IBKR';
  return String(type);
}

function setBrokerSelection(type) {
  brokerType = type;
  $('cfg-broker').value = type;
  updateBrokerGroups();
}

function brokerLabel() {
  currentBrokerLabel = brokerLabelFor(brokerType);
  return currentBrokerLabel;
}

// ---------------------------------------------------------------------------
// Connection look
// ---------------------------------------------------------------------------

function setConnectedLook(on) {
  connected = on;
  const dot = $('status-dot');
  dot.classList.toggle('connected', on);
  dot.classList.toggle('disconnected', !on);
  if (on) {
    setStatus(brokerLabel());
  } else {
    currentBrokerLabel = 'Disconnected';
    setStatus('Disconnected');
  }
  const btn = $('connect-btn');
  btn.textContent = on ? 'Disconnect' : 'Connect';
  btn.classList.toggle('connected', on);
  show($('order-bar'), on);
  show($('account-select'), on);
}

function onConnectionStatus(payload) {
  const on = !!(payload && payload.connected);
  setConnectedLook(on);
  $('connect-btn').disabled = false;
  if (on) return;

  setObStatus('');
  $('account-select').replaceChildren();
  accountIdsKey = null;
  $('account-desc').textContent = '';
  renderMetrics(null);
  renderPositions([]);
  $('orders-body').replaceChildren();
  $('ord-count').textContent = '0';
  show($('orders-empty'), true);
  resetLocate();
  if (footerTimer !== null) clearTimeout(footerTimer);
  footerTimer = null;
  updatePending = false;
  $('last-update').textContent = '--';
}

async function doConnect() {
  const btn = $('connect-btn');
  if (btn.disabled) return; // one attempt at a time
  btn.disabled = true;
  try {
    const cfg = await call('get_config');
    setBrokerSelection((cfg && cfg.broker_type) || 'dxtrade');
  } catch (e) {
    setStatus('Error: ' + errText(e));
    btn.disabled = false;
    return;
  }
  setStatus('Connecting to ' + brokerLabel() + ELLIPSIS);
  try {
    await call('connect');
  } catch (e) {
    setStatus('Error: ' + errText(e));
    btn.disabled = false;
    return;
  }
  loadLocateDestinations();
}

function loadLocateDestinations() {
  call('get_short_locate_destinations')
    .then((list) => {
      if (Array.isArray(list) && list.length > 0) updateLocateDestinations(list);
    })
    .catch(() => {});
}

async function doDisconnect() {
  const btn = $('connect-btn');
  if (btn.disabled) return;
  btn.disabled = true;
  sessionOrders.clear();
  try {
    await call('disconnect');
  } catch (e) {
    setStatus('Error: ' + errText(e));
  }
  btn.disabled = false;
}

async function doRefresh() {
  setStatus('Refreshing' + ELLIPSIS);
  try {
    await call('refresh');
    setStatus('Refreshed');
  } catch (e) {
    setStatus('Refresh error: ' + errText(e));
  }
}

// ---------------------------------------------------------------------------
// State updates
// ---------------------------------------------------------------------------

function onStateUpdate(payload) {
  const state = payload && payload.state;
  if (!state || typeof state !== 'object') return;
  applyState(state);
}

function applyState(state) {
  if (state.metrics) currentMetrics = state.metrics;
  if (Array.isArray(state.positions)) {
    cachedPositions = new Map();
    for (const p of state.positions) {
      if (p && typeof p.symbol === 'string' && p.symbol !== '') {
        cachedPositions.set(p.symbol, isNum(p.quantity) ? p.quantity : 0);
      }
    }
  }

  renderMetrics(state.metrics);
  renderPositions(state.positions);
  mergeOrders(state.orders);
  renderOrders();
  renderAccountDesc(state);
  renderAccountChooser(state);

  if (state.prices && typeof state.prices === 'object') {
    for (const [symbol, quote] of Object.entries(state.prices)) {
      if (quote && typeof quote === 'object') currentPrices.set(symbol, quote);
    }
    const sym = obSymbol();
    if (sym && Object.prototype.hasOwnProperty.call(state.prices, sym)) renderQuote(sym);
  }

  mergeLocateRequests(state.short_locate_requests);
  updateBorrowFromInstruments(state.instruments);

  if (!updatePending) {
    updatePending = true;
    footerTimer = setTimeout(() => {
      footerTimer = null;
      updatePending = false;
      $('last-update').textContent = 'Updated: ' + timeOfDay(new Date());
    }, 1000);
  }
}

const METRIC_CELLS = [
  ['m-equity', 'equity', false],
  ['m-bp', 'stockBuyingPower', false],
  ['m-openpl', 'openPl', true],
  ['m-dayrpl', 'dayClosedPl', true],
  ['m-margin', 'initialMargin', false],
];

function renderMetrics(metrics) {
  for (const [id, key, signed] of METRIC_CELLS) {
    const cell = $(id);
    cell.classList.remove('positive', 'negative');
    if (!metrics) {
      cell.textContent = '--';
      continue;
    }
    let v = metrics[key];
    if (signed) {
      if (!isNum(v)) v = 0;
      cell.classList.add(v >= 0 ? 'positive' : 'negative');
    }
    cell.textContent = fmt2(v);
  }
}

function positionLabel(p) {
  if (typeof p.symbol === 'string' && p.symbol !== '') return p.symbol;
  const code = p.positionKey && p.positionKey.positionCode;
  if (typeof code === 'string' && code !== '') return code;
  return '?';
}

function renderPositions(positions) {
  const list = Array.isArray(positions) ? positions.filter((p) => p && typeof p === 'object') : [];
  $('pos-count').textContent = String(list.length);
  const rows = list.map((p) => {
    const tr = document.createElement('tr');
    const symbol = positionLabel(p);
    const qty = isNum(p.quantity) ? p.quantity : 0;
    tr.append(
      el('td', 'sym', symbol),
      el('td', 'num ' + (qty >= 0 ? 'positive' : 'negative'), qty.toFixed(1)),
      el('td', 'num', fmt2(p.cost)),
      el('td', 'num', fmt2(p.costBasis)),
    );
    const action = el('td', 'action');
    if (qty !== 0) {
      const btn = el('button', 'row-btn btn-close', 'Close');
      btn.type = 'button';
      btn.addEventListener('click', () => closeFromRow(symbol));
      action.append(btn);
    }
    tr.append(action);
    return tr;
  });
  $('positions-body').replaceChildren(...rows);
  show($('positions-empty'), list.length === 0);
}

async function closeFromRow(symbol) {
  const side = (cachedPositions.get(symbol) || 0) > 0 ? 'SELL' : 'BUY';
  const price = limitPrice(symbol, side, 0.05);
  try {
    await call('close_symbol_position', { symbol, fraction: 1.0, price });
    setObStatus('Closed ' + symbol);
  } catch (e) {
    setObStatus('Close error: ' + errText(e));
  }
}

function orderKey(o) {
  for (const v of [o.orderChainId, o.orderId]) {
    if (v !== undefined && v !== null && v !== '') return String(v);
  }
  return null;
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

function mergeOrders(orders) {
  if (!Array.isArray(orders)) return;
  for (const o of orders) {
    if (!o || typeof o !== 'object') continue;
    const key = orderKey(o);
    if (key !== null) sessionOrders.set(key, o);
  }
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

function renderOrders() {
  const all = Array.from(sessionOrders.values());
  const pnl = computeRealisedPnl(all);
  const newestFirst = all.slice().sort((a, b) => compareText(orderTime(b), orderTime(a)));
  $('ord-count').textContent = String(newestFirst.length);
  const rows = newestFirst.map((o) => {
    const final = FINAL_STATUSES.has(o.status);
    const tr = document.createElement('tr');
    if (final) tr.className = 'final';
    const qty = isNum(o.quantity) ? Math.abs(o.quantity) : null;
    const pnlCell = el('td', 'num');
    if (hasChainId(o) && pnl.has(o)) {
      const v = pnl.get(o);
      pnlCell.textContent = (v >= 0 ? '+' : '') + v.toFixed(2);
      pnlCell.classList.add('pnl', v >= 0 ? 'positive' : 'negative');
    } else {
      pnlCell.textContent = '--';
    }
    const when = parseTime(orderTime(o));
    tr.append(
      el('td', 'sym', o.instrument || '?'),
      el('td', o.side === 'BUY' ? 'buy' : 'sell', o.side == null ? '' : o.side),
      el('td', '', o.type == null ? '' : o.type),
      el('td', 'num', qty === null ? '--' : qty.toFixed(1)),
      el('td', 'num', fmt2(o.limitPrice)),
      el('td', 'num', fmt2(o.averagePrice)),
      pnlCell,
      statusCell(o),
      el('td', 'time', when ? timeOfDay(when) : '--'),
    );
    const action = el('td', 'action');
    if (hasChainId(o) && !final) {
      const chainId = String(o.orderChainId);
      const btn = el('button', 'row-btn btn-cancel', 'Cancel');
      btn.type = 'button';
      btn.addEventListener('click', () => cancelOrder(chainId));
      action.append(btn);
    }
    tr.append(action);
    return tr;
  });
  $('orders-body').replaceChildren(...rows);
  show($('orders-empty'), newestFirst.length === 0);
}

function statusCell(o) {
  const cell = el('td', 'status', o.status == null ? '' : o.status);
  // The broker's reason for a rejection is kept at hand as the cell's tooltip.
  if (typeof o.rejectReason === 'string' && o.rejectReason !== '') cell.title = o.rejectReason;
  return cell;
}

async function cancelOrder(chainId) {
  try {
    await call('cancel_order', { orderChainId: chainId });
  } catch (e) {
    setObStatus('Cancel error: ' + errText(e));
  }
}

function paperOrLive(account) {
  return account.paperMoney === true ? 'Paper' : 'Live';
}

function renderAccountDesc(state) {
  const acc = state.current_account;
  if (!acc || typeof acc !== 'object') return;
  const parts = [];
  if (acc.accountCode) parts.push(acc.accountCode);
  parts.push(paperOrLive(acc));
  if (Array.isArray(acc.tradeAssetTypes) && acc.tradeAssetTypes.length > 0) parts.push(acc.tradeAssetTypes.join('/'));
  if (acc.currency) parts.push(acc.currency);
  $('account-desc').textContent = parts.join(SEP);
}

function renderAccountChooser(state) {
  const accounts = Array.isArray(state.accounts) ? state.accounts.filter((a) => a && typeof a === 'object') : [];
  if (accounts.length === 0) return;
  const select = $('account-select');
  const key = accounts.map((a) => a.id).join(',');
  if (key !== accountIdsKey) {
    accountIdsKey = key;
    select.replaceChildren(
      ...accounts.map((a) => {
        const opt = document.createElement('option');
        opt.value = a.id == null ? '' : String(a.id);
        opt.textContent = [a.id, a.accountCode, paperOrLive(a)].filter((s) => s !== undefined && s !== null && s !== '').join(SEP);
        return opt;
      }),
    );
  }
  const current = state.current_account && state.current_account.id;
  if (current !== undefined && current !== null && select.value !== String(current)) select.value = String(current);
}

async function onAccountChosen() {
  const accountId = $('account-select').value;
  sessionOrders.clear();
  renderOrders();
  setStatus('Switching' + ELLIPSIS);
  try {
    await call('switch_account', { accountId });
  } catch (e) {
    setStatus('Switch failed: ' + errText(e));
  }
}

// ---------------------------------------------------------------------------
// Divider between positions and orders
// ---------------------------------------------------------------------------

let drag = null;
const MIN_SECTION = 0.15;

function onDividerDown(e) {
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

function onDividerMove(e) {
  if (!drag) return;
  let top = drag.positions + (e.clientY - drag.startY) / drag.total;
  top = Math.min(Math.max(top, MIN_SECTION), 1 - MIN_SECTION);
  $('positions-section').style.flex = top + ' 1 0px';
  $('orders-section').style.flex = 1 - top + ' 1 0px';
}

function onDividerUp() {
  if (!drag) return;
  drag = null;
  document.body.classList.remove('resizing');
  $('resize-handle').classList.remove('dragging');
}

// ---------------------------------------------------------------------------
// Order bar
// ---------------------------------------------------------------------------

function obSymbol() {
  return $('ob-symbol').value.trim().toUpperCase();
}

function obQuantity() {
  const text = $('ob-qty').value.trim();
  return text === '' ? NaN : Number(text);
}

// Price for an order on `side` derived from the symbol's latest quote: a buy
// bids above the bid, a sell offers below the ask (falling back to last).
function limitPrice(symbol, side, offset) {
  const quote = currentPrices.get(symbol);
  if (!quote) return null;
  const off = isNum(offset) ? offset : 0;
  const primary = side === 'BUY' ? quote.bid : quote.ask;
  const base = isNum(primary) && primary !== 0 ? primary : quote.last;
  if (!isNum(base)) return null;
  return roundCents(side === 'BUY' ? base + off : base - off);
}

function askOrLast(quote) {
  if (!quote) return null;
  if (isNum(quote.ask) && quote.ask !== 0) return quote.ask;
  return isNum(quote.last) ? quote.last : null;
}

function bidOrLast(quote) {
  if (!quote) return null;
  if (isNum(quote.bid) && quote.bid !== 0) return quote.bid;
  return isNum(quote.last) ? quote.last : null;
}

function renderQuote(symbol) {
  const line = $('ob-quote');
  const q = currentPrices.get(symbol);
  if (!q || (!isNum(q.bid) && !isNum(q.ask) && !isNum(q.last))) {
    line.replaceChildren();
    return;
  }
  const top = el('div', 'quote-top');
  if (isNum(q.bid)) top.append(el('span', 'bid', q.bid.toFixed(2)));
  if (isNum(q.bid) && isNum(q.ask)) top.append(el('span', 'quote-sep', ' / '));
  if (isNum(q.ask)) top.append(el('span', 'ask', q.ask.toFixed(2)));
  const parts = [top];
  if (isNum(q.last)) {
    const last = el('div', 'quote-last', 'Last: ');
    last.append(el('span', 'last', q.last.toFixed(2)));
    parts.push(last);
  }
  line.replaceChildren(...parts);
}

function setBorrow(text) {
  const badge = $('ob-borrow');
  badge.classList.remove('etb', 'htb');
  if (text === undefined || text === null || text === '') {
    badge.textContent = '';
    return;
  }
  badge.textContent = String(text);
  badge.classList.add(text === 'ETB' ? 'etb' : 'htb');
}

function updateBorrowFromInstruments(instruments) {
  const sym = obSymbol();
  if (!sym || !Array.isArray(instruments)) return;
  const inst = instruments.find(
    (i) => i && i.symbol === sym && i.additionalFields && typeof i.additionalFields === 'object',
  );
  if (!inst) return;
  const f = inst.additionalFields;
  setBorrow(f.VELOCITY_EASY_TO_BORROW === 'true' || f.VISION_EASY_TO_BORROW === 'true' ? 'ETB' : 'HTB');
}

function onSymbolInput() {
  if (lookupTimer !== null) clearTimeout(lookupTimer);
  lookupTimer = null;
  const query = $('ob-symbol').value.trim();
  if (query === '') {
    $('ob-symbol-name').textContent = '';
    setBorrow(null);
    $('ob-quote').replaceChildren();
    return;
  }
  lookupTimer = setTimeout(() => {
    lookupTimer = null;
    lookupSymbol(query);
  }, 350);
}

async function lookupSymbol(query) {
  // A reply for text the field no longer holds is stale and must not paint
  // another symbol's name, badge or quote.
  const stillCurrent = () => obSymbol() === query.toUpperCase();
  let rec;
  try {
    rec = await call('search_symbol', { query });
  } catch (e) {
    if (stillCurrent()) $('ob-symbol-name').textContent = '';
    return;
  }
  if (!stillCurrent()) return;
  if (!rec || typeof rec !== 'object') {
    $('ob-symbol-name').textContent = '';
    setBorrow(null);
    return;
  }
  const symbol = typeof rec.symbol === 'string' && rec.symbol !== '' ? rec.symbol : query.toUpperCase();
  const input = $('ob-symbol');
  if (input.value !== symbol) input.value = symbol;
  $('ob-symbol-name').textContent = typeof rec.description === 'string' && rec.description !== '' ? rec.description : symbol;
  setBorrow(rec.borrow_status);
  renderQuote(symbol);
  if (connected) call('subscribe_quotes', { symbols: [symbol] }).catch(() => {});
}

function setSide(side) {
  currentSide = side;
  $('ob-buy').classList.toggle('active', side === 'BUY');
  $('ob-sell').classList.toggle('active', side === 'SELL');
}

function sideKey(side) {
  setSide(side);
  const symbol = obSymbol();
  const quote = symbol ? currentPrices.get(symbol) : null;
  const price = side === 'BUY' ? askOrLast(quote) : bidOrLast(quote);
  if (price !== null) $('ob-price').value = price.toFixed(2);
  $('ob-symbol').focus();
}

function onTypeChange() {
  $('ob-price').disabled = $('ob-type').value === 'MARKET';
}

async function sendOrder() {
  const symbol = obSymbol();
  const side = currentSide;
  const orderType = $('ob-type').value;
  const quantity = obQuantity();
  const tif = $('ob-tif').value;
  let price = null;
  if (!symbol) return setObStatus('Enter symbol');
  if (!isNum(quantity) || quantity <= 0) return setObStatus('Enter quantity');
  if (orderType === 'LIMIT') {
    const text = $('ob-price').value.trim();
    price = text === '' ? NaN : Number(text);
    if (!isNum(price) || price <= 0) return setObStatus('Enter price');
  }
  const send = $('ob-send');
  setObStatus('Sending...');
  send.disabled = true;
  try {
    await call('place_order', { symbol, side, orderType, quantity, price, tif });
    setObStatus('Order sent');
  } catch (e) {
    setObStatus('Error: ' + errText(e));
  }
  send.disabled = false;
}

function fillBuyingPower(fraction) {
  const symbol = obSymbol();
  if (!symbol) return setObStatus('Enter symbol first');
  const bp = currentMetrics ? currentMetrics.stockBuyingPower : null;
  if (!isNum(bp) || bp <= 0) return setObStatus('No buying power data');
  const price = askOrLast(currentPrices.get(symbol));
  if (price === null || price <= 0) return setObStatus('No price data');
  const qty = Math.floor((bp * fraction) / price);
  if (qty <= 0) return setObStatus('Qty too small');
  $('ob-qty').value = String(qty);
  setObStatus(Math.round(fraction * 100) + '% BP = ' + qty + ' shares @ $' + price.toFixed(2));
}

// ---------------------------------------------------------------------------
// Hotkeys
// ---------------------------------------------------------------------------

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

function normalizeKey(e) {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  let key = e.key;
  if (/^\p{L}$/u.test(key)) key = key.toUpperCase();
  parts.push(key);
  return parts.join('+');
}

async function loadHotkeys() {
  let list;
  try {
    list = await call('get_hotkeys');
  } catch (e) {
    hotkeyMap.clear();
    console.error('Failed to load hotkeys:', errText(e));
    return;
  }
  hotkeyMap.clear();
  if (!Array.isArray(list)) return;
  for (const b of list) {
    if (b && typeof b.key === 'string') {
      hotkeyMap.delete(b.key); // the later binding wins and is listed where it was loaded
      hotkeyMap.set(b.key, b);
    }
  }
}

async function runBinding(binding) {
  const symbol = obSymbol();
  if (!symbol) return setObStatus('Enter symbol first');
  if (!connected) return setObStatus('Not connected');
  const action = binding.action;
  const offset = binding.price_offset;
  try {
    switch (action) {
      case 'close_position':
      case 'close_half': {
        const fraction = action === 'close_position' ? 1.0 : 0.5;
        const label = action === 'close_position' ? 'Closing' : 'Closing half';
        const side = (cachedPositions.get(symbol) || 0) > 0 ? 'SELL' : 'BUY';
        const price = limitPrice(symbol, side, offset);
        setObStatus(label + ' ' + symbol + (price ? ' @ ' + String(price) : '') + '...');
        await call('close_symbol_position', { symbol, fraction, price });
        setObStatus(label.replace('ing', 'ed') + ' ' + symbol);
        break;
      }
      case 'limit_buy':
      case 'limit_sell':
      case 'market_buy':
      case 'market_sell': {
        const side = action.endsWith('_buy') ? 'BUY' : 'SELL';
        const market = action.startsWith('market_');
        const quantity = isNum(binding.quantity) ? binding.quantity : obQuantity();
        if (!isNum(quantity) || quantity <= 0) return setObStatus('No quantity');
        const price = market ? null : limitPrice(symbol, side, offset);
        if (!market && price === null) return setObStatus('No price data');
        const what = ' ' + String(quantity) + ' ' + symbol + (market ? '' : ' @ ' + String(price));
        setObStatus((side === 'BUY' ? 'Buying' : 'Selling') + what + '...');
        await call('place_order', {
          symbol,
          side,
          orderType: market ? 'MARKET' : 'LIMIT',
          quantity,
          price,
          tif: 'DAY',
        });
        setObStatus((side === 'BUY' ? 'Bought' : 'Sold') + what);
        break;
      }
      case 'fill_half_bp':
        fillBuyingPower(0.5);
        break;
      case 'fill_full_bp':
        fillBuyingPower(1.0);
        break;
      default:
        setObStatus('Unknown action: ' + String(action));
    }
  } catch (e) {
    setObStatus('Error: ' + errText(e));
  }
}

const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image']);

function isTypingTarget(node) {
  if (!node) return false;
  if (node.tagName === 'TEXTAREA' || node.tagName === 'SELECT') return true;
  if (node.tagName === 'INPUT') return !NON_TEXT_INPUTS.has(node.type);
  return node.isContentEditable === true;
}

function onKeyDown(e) {
  if (splashOpen) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    if (configModalOpen) closeConfig();
    else openConfig();
    return;
  }
  if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
    e.preventDefault();
    call('close_window').catch((err) => console.error('close_window failed:', errText(err)));
    return;
  }
  if (configModalOpen || isTypingTarget(document.activeElement)) return;

  const combo = normalizeKey(e);
  if (combo !== null && hotkeyMap.has(combo)) {
    e.preventDefault();
    runBinding(hotkeyMap.get(combo));
    return;
  }

  switch (e.key) {
    case '?':
      e.preventDefault();
      showHotkeySplash();
      break;
    case 't':
      e.preventDefault();
      cycleTheme();
      break;
    case 'c':
      if (!connected) doConnect();
      break;
    case 'd':
      if (connected) doDisconnect();
      break;
    case 'b':
    case 's':
      e.preventDefault();
      if (connected) sideKey(e.key === 'b' ? 'BUY' : 'SELL');
      break;
    case 'l':
      e.preventDefault();
      if (connected) toggleLocatePane();
      break;
    case 'r':
      e.preventDefault();
      if (connected) doRefresh();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Hotkey overlay
// ---------------------------------------------------------------------------

let splashTimer = null;
let splashArmTimer = null;
let splashHideTimer = null;
let splashKeyListener = null;

function renderSplashTrading() {
  const rows = [];
  for (const b of hotkeyMap.values()) {
    const tr = document.createElement('tr');
    let label = Object.prototype.hasOwnProperty.call(ACTION_LABELS, b.action) ? ACTION_LABELS[b.action] : String(b.action);
    if (b.quantity !== undefined && b.quantity !== null) label += ' (' + String(b.quantity) + ')';
    tr.append(el('td', 'key-name', b.key), el('td', '', label));
    rows.push(tr);
  }
  $('splash-trading').replaceChildren(...rows);
  show($('splash-no-hotkeys'), rows.length === 0);
}

function endSplashWatch() {
  if (splashTimer !== null) clearTimeout(splashTimer);
  if (splashArmTimer !== null) clearTimeout(splashArmTimer);
  if (splashKeyListener !== null) window.removeEventListener('keydown', splashKeyListener, true);
  splashTimer = null;
  splashArmTimer = null;
  splashKeyListener = null;
}

function showHotkeySplash() {
  renderSplashTrading();
  const layer = $('hotkey-splash');
  if (splashHideTimer !== null) clearTimeout(splashHideTimer);
  splashHideTimer = null;
  layer.classList.remove('hidden', 'closing');
  layer.classList.add('show');
  splashOpen = true;
  endSplashWatch();
  splashTimer = setTimeout(closeHotkeySplash, 4000);
  splashArmTimer = setTimeout(() => {
    splashArmTimer = null;
    splashKeyListener = (e) => {
      // The dismissing key does nothing else.
      e.preventDefault();
      e.stopImmediatePropagation();
      closeHotkeySplash();
    };
    window.addEventListener('keydown', splashKeyListener, true);
  }, 50);
}

function closeHotkeySplash() {
  if (!splashOpen) return;
  splashOpen = false;
  endSplashWatch();
  const layer = $('hotkey-splash');
  layer.classList.add('closing');
  splashHideTimer = setTimeout(() => {
    splashHideTimer = null;
    layer.classList.remove('show', 'closing');
    layer.classList.add('hidden');
  }, 300);
}

// ---------------------------------------------------------------------------
// Short locator pane
// ---------------------------------------------------------------------------

function setLocatePaneOpen(open) {
  locatePaneOpen = open;
  show($('locate-pane'), open);
  $('locate-toggle').classList.toggle('active', open);
  if (open) $('loc-symbol').focus();
}

function toggleLocatePane() {
  setLocatePaneOpen(!locatePaneOpen);
}

function destinationLabel(code) {
  let label = code.replace(/_/g, ' ');
  if (label.endsWith('SHORT LOCATE')) label = label.slice(0, -'SHORT LOCATE'.length);
  return label.trim();
}

function updateLocateDestinations(codes) {
  const list = Array.isArray(codes) ? codes.map((c) => String(c)) : [];
  shortLocateDestinations = list;
  $('loc-dest').replaceChildren(
    ...list.map((code) => {
      const opt = document.createElement('option');
      opt.value = code;
      opt.textContent = destinationLabel(code);
      return opt;
    }),
  );
  show($('locate-toggle'), list.length > 0);
}

async function requestLocate() {
  const symbol = $('loc-symbol').value.trim().toUpperCase();
  const quantity = parseInt($('loc-qty').value, 10);
  const destination = $('loc-dest').value;
  const status = $('loc-status');
  if (!symbol) {
    status.textContent = 'Enter symbol';
    return;
  }
  if (Number.isNaN(quantity) || quantity <= 0) {
    status.textContent = 'Enter quantity';
    return;
  }
  if (!destination) {
    status.textContent = 'No destination';
    return;
  }
  const submit = $('loc-submit');
  submit.disabled = true;
  status.textContent = 'Requesting...';
  try {
    await call('request_short_locate', { symbol, quantity, destination });
    status.textContent = 'Locate requested for ' + symbol;
  } catch (e) {
    status.textContent = 'Error: ' + errText(e);
  }
  submit.disabled = false;
}

async function answerLocate(accept) {
  const rec = activeLocate;
  if (!rec) return;
  const btn = $(accept ? 'lq-accept' : 'lq-decline');
  btn.disabled = true;
  try {
    await call(accept ? 'accept_short_locate' : 'decline_short_locate', { locateId: String(rec.id) });
    $('loc-status').textContent = (accept ? 'Accepted ' : 'Declined ') + rec.symbol;
  } catch (e) {
    $('loc-status').textContent = (accept ? 'Accept error: ' : 'Decline error: ') + errText(e);
  }
  btn.disabled = false;
}

function offerKey(rec) {
  return String(rec.id) + '\u0000' + String(rec.quote && rec.quote.expiresAt);
}

function isLiveOffer(rec) {
  return rec.status === 'QUOTED' && !!rec.quote && typeof rec.quote === 'object' && !spentOffers.has(offerKey(rec));
}

function upsertLocate(rec) {
  const i = locateHistory.findIndex((r) => r.id === rec.id);
  if (i >= 0) locateHistory[i] = rec;
  else locateHistory.unshift(rec);
}

function validLocate(rec) {
  return rec && typeof rec === 'object' && rec.id !== undefined && rec.id !== null && rec.id !== '';
}

function onLocateUpdate(rec) {
  if (!validLocate(rec)) return;
  upsertLocate(rec);
  if (isLiveOffer(rec)) {
    activeLocate = rec;
    showQuote(rec);
  } else if (activeLocate && activeLocate.id === rec.id) {
    activeLocate = null;
    hideQuote();
  }
  renderLocateHistory();
  if (!locatePaneOpen && !$('locate-toggle').classList.contains('hidden')) setLocatePaneOpen(true);
}

function mergeLocateRequests(list) {
  if (!Array.isArray(list) || list.length === 0) return;
  for (const rec of list) {
    if (!validLocate(rec)) continue;
    upsertLocate(rec);
    if (isLiveOffer(rec)) {
      activeLocate = rec;
      showQuote(rec);
    }
  }
  renderLocateHistory();
}

function fmtGrouped(v) {
  return isNum(v) ? v.toLocaleString() : '--';
}

function showQuote(rec) {
  const q = rec.quote;
  show($('locate-quote'), true);
  $('lq-symbol').textContent = rec.symbol == null ? '' : rec.symbol;
  $('lq-avail').textContent = fmtGrouped(q.availableQuantity);
  $('lq-rate').textContent = isNum(q.ratePerShare) ? '$' + q.ratePerShare.toFixed(4) : '--';
  $('lq-total').textContent = isNum(q.totalCost) ? '$' + q.totalCost.toFixed(2) : '--';
  startCountdown(q.expiresAt);
}

function hideQuote() {
  stopCountdown();
  show($('locate-quote'), false);
}

function stopCountdown() {
  if (locateCountdownTimer !== null) clearInterval(locateCountdownTimer);
  locateCountdownTimer = null;
}

function startCountdown(expiresAt) {
  stopCountdown();
  const field = $('lq-countdown');
  field.classList.remove('warning', 'urgent');
  const expires = parseTime(expiresAt);
  if (!expires) {
    field.textContent = '--'; // no usable expiry: nothing to count down
    return;
  }
  let running = true;
  const tick = () => {
    const remaining = Math.max(0, Math.ceil((expires.getTime() - Date.now()) / 1000));
    field.classList.remove('warning', 'urgent');
    if (remaining === 0) {
      field.textContent = 'Expired';
      field.classList.add('urgent');
      running = false;
      stopCountdown();
      if (activeLocate) {
        const rec = activeLocate;
        const key = offerKey(rec);
        if (!spentOffers.has(key)) {
          spentOffers.add(key);
          call('decline_short_locate', { locateId: String(rec.id) }).catch(() => {});
        }
        activeLocate = null;
        hideQuote();
      }
      return;
    }
    field.textContent = remaining + 's';
    if (remaining <= 10) field.classList.add('urgent');
    else if (remaining <= 30) field.classList.add('warning');
  };
  tick();
  if (running) locateCountdownTimer = setInterval(tick, 1000);
}

function locateStatusClass(status) {
  if (status === 'ACCEPTED') return 'positive';
  if (status === 'DECLINED' || status === 'FAILED' || status === 'EXPIRED') return 'negative';
  if (status === 'QUOTED') return 'accent';
  return '';
}

function renderLocateHistory() {
  const body = $('locate-body');
  if (locateHistory.length === 0) {
    body.replaceChildren();
    show($('locate-empty'), true);
    return;
  }
  show($('locate-empty'), false);
  const rows = locateHistory.map((r) => {
    const tr = document.createElement('tr');
    if (LOCATE_DONE_STATUSES.has(r.status)) tr.className = 'final';
    const rate = r.quote && isNum(r.quote.ratePerShare) ? '$' + r.quote.ratePerShare.toFixed(4) : '--';
    const created = parseTime(r.createdAt);
    tr.append(
      el('td', 'sym', r.symbol || '?'),
      el('td', 'num', (isNum(r.requestedQuantity) ? r.requestedQuantity : 0).toLocaleString()),
      el('td', 'num', rate),
      el('td', locateStatusClass(r.status), r.status || '?'),
      el('td', 'time', created ? created.toLocaleTimeString(undefined, { timeStyle: 'short' }) : '--'),
    );
    return tr;
  });
  body.replaceChildren(...rows);
}

function resetLocate() {
  activeLocate = null;
  locateHistory = [];
  spentOffers.clear();
  hideQuote();
  renderLocateHistory();
  show($('locate-toggle'), false);
  if (locatePaneOpen) setLocatePaneOpen(false);
}

// ---------------------------------------------------------------------------
// Configuration dialog and themes
// ---------------------------------------------------------------------------

function updateBrokerGroups() {
  const dx = $('cfg-broker').value === 'dxtrade';
  show($('cfg-dxtrade-group'), dx);
  show($('cfg-ibkr-group'), !dx);
}

function textOf(v) {
  return v === undefined || v === null ? '' : String(v);
}

async function openConfig() {
  try {
    const cfg = (await call('get_config')) || {};
    setBrokerSelection(cfg.broker_type || 'dxtrade');
    $('cfg-url').value = textOf(cfg.base_url);
    $('cfg-user').value = textOf(cfg.username);
    $('cfg-pass').value = textOf(cfg.password);
    $('cfg-gateway').value = textOf(cfg.gateway_address);
    $('cfg-client-id').value = textOf(cfg.client_id);
    $('cfg-account').value = textOf(cfg.account_id);
    $('cfg-allow-live').checked = cfg.allow_live === true;
  } catch (e) {
    console.error('Failed to load config:', errText(e));
  }
  show($('config-modal'), true);
  configModalOpen = true;
  // The URL field is hidden for Interactive Brokers; start at its first field then.
  ($('cfg-broker').value === 'dxtrade' ? $('cfg-url') : $('cfg-gateway')).focus();
}

function closeConfig() {
  show($('config-modal'), false);
  configModalOpen = false;
}

function readClientId() {
  const text = $('cfg-client-id').value.trim();
  if (text === '') return null;
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? null : n;
}

async function saveConfig(e) {
  e.preventDefault();
  const save = $('cfg-save');
  if (save.disabled) return;
  const config = {
    broker_type: $('cfg-broker').value,
    base_url: $('cfg-url').value.trim(),
    username: $('cfg-user').value.trim(),
    password: $('cfg-pass').value,
    gateway_address: $('cfg-gateway').value.trim(),
    client_id: readClientId(),
    account_id: $('cfg-account').value.trim(),
    allow_live: $('cfg-allow-live').checked,
  };
  save.disabled = true;
  try {
    await call('save_config', { config });
    markUnconfigured(config);
    setStatus('Config saved');
    closeConfig();
  } catch (err) {
    setStatus('Save failed: ' + errText(err));
  }
  save.disabled = false;
}

function togglePassword() {
  const pass = $('cfg-pass');
  pass.type = pass.type === 'password' ? 'text' : 'password';
}

function applyTheme(name) {
  const root = document.documentElement;
  if (!name || name === 'default') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', String(name));
  const i = THEMES.findIndex((t) => t[0] === name);
  themeIndex = i < 0 ? 0 : i;
}

function cycleTheme() {
  themeIndex = (themeIndex + 1) % THEMES.length;
  const [name, label] = THEMES[themeIndex];
  applyTheme(name);
  call('save_theme', { theme: name }).catch((e) => console.error('Failed to save theme:', errText(e)));
  setObStatus('Theme: ' + label);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

function wire() {
  $('connect-btn').addEventListener('click', () => {
    if (connected) doDisconnect();
    else doConnect();
  });
  $('account-select').addEventListener('change', onAccountChosen);
  $('resize-handle').addEventListener('mousedown', onDividerDown);
  document.addEventListener('mousemove', onDividerMove);
  document.addEventListener('mouseup', onDividerUp);

  $('ob-symbol').addEventListener('input', onSymbolInput);
  $('ob-symbol').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const query = $('ob-symbol').value.trim();
    if (query !== '') lookupSymbol(query);
  });
  $('ob-buy').addEventListener('click', () => setSide('BUY'));
  $('ob-sell').addEventListener('click', () => setSide('SELL'));
  $('ob-type').addEventListener('change', onTypeChange);
  $('ob-send').addEventListener('click', sendOrder);

  $('locate-toggle').addEventListener('click', toggleLocatePane);
  $('locate-close').addEventListener('click', toggleLocatePane);
  $('loc-submit').addEventListener('click', requestLocate);
  $('loc-symbol').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    requestLocate();
  });
  $('lq-accept').addEventListener('click', () => answerLocate(true));
  $('lq-decline').addEventListener('click', () => answerLocate(false));

  $('config-form').addEventListener('submit', saveConfig);
  $('cfg-cancel').addEventListener('click', closeConfig);
  $('cfg-broker').addEventListener('change', () => {
    brokerType = $('cfg-broker').value;
    updateBrokerGroups();
  });
  $('cfg-pass-toggle').addEventListener('click', togglePassword);

  document.addEventListener('keydown', onKeyDown);

  window.listen('connection-status', (e) => onConnectionStatus(e && e.payload));
  window.listen('state-update', (e) => onStateUpdate(e && e.payload));
  window.listen('hotkeys-updated', () => loadHotkeys());
  window.listen('short-locate-update', (e) => onLocateUpdate(e && e.payload));
  window.listen('short-locate-destinations', (e) => updateLocateDestinations(e && e.payload));
}

// With nothing to connect to (no configuration file, or a DXtrade one without a
// server) the empty positions table says how to get started.
function markUnconfigured(cfg) {
  const usable = !!cfg && (cfg.broker_type === 'ibkr' || textOf(cfg.base_url).trim() !== '');
  document.body.classList.toggle('unconfigured', !usable);
}

async function init() {
  await loadHotkeys();
  try {
    const cfg = await call('get_config');
    markUnconfigured(cfg);
    if (cfg && cfg.theme) applyTheme(cfg.theme);
    setBrokerSelection((cfg && cfg.broker_type) || 'dxtrade');
  } catch (e) {
    console.error('Failed to load theme:', errText(e));
  }
  showHotkeySplash();
  try {
    const st = await call('get_state');
    if (st && st.connected && st.state) {
      setConnectedLook(true);
      applyState(st.state);
      loadLocateDestinations();
    }
  } catch (e) {
    console.error('init failed:', errText(e));
  }
}

function start() {
  wire();
  renderLocateHistory();
  call('get_version')
    .then((v) => {
      $('version-badge').textContent = 'v' + textOf(v);
    })
    .catch(() => {});
  init();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
