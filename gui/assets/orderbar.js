// The order bar (symbol lookup, quote line, borrow badge, sending), the
// keyboard (application keys and configured hotkeys) and the hotkey overlay.
// Keys act on the latest state taken in, never waiting for a render.

import { $, errText, isNum, el, show, setText, setObStatus } from './page.js';
import { state, subscribe } from './store.js';
import * as actions from './actions.js';
import { takeMarketSymbol, takeHotkeys, takeTradingOptions } from './intake.js';
import { doConnect, doDisconnect, doRefresh } from './connection.js';
import { toggleLocatePane } from './locate.js';
import { openConfig, closeConfig, cycleTheme, configOpen } from './dialog.js';
import { toggleMarketPanes } from './market.js';
import { SAFETY_ACTIONS, runSafetyAction } from './safety.js';

let currentSide = 'BUY';
let lookupTimer = null;

const ACTION_LABELS = {
  limit_buy: 'Limit Buy',
  limit_sell: 'Limit Sell',
  market_buy: 'Market Buy',
  market_sell: 'Market Sell',
  close_position: 'Close Position',
  close_half: 'Close Half',
  fill_half_bp: '50% Buying Power',
  fill_full_bp: '100% Buying Power',
  cancel_symbol: 'Cancel Symbol Orders',
  cancel_all: 'Cancel All Orders',
  flatten_symbol: 'Flatten Symbol (cancels its orders first)',
  flatten_all: 'Flatten All (cancels their orders first)',
};

// ---------------------------------------------------------------------------
// Order bar
// ---------------------------------------------------------------------------

export function obSymbol() {
  return $('ob-symbol').value.trim().toUpperCase();
}

export function obQuantity() {
  const text = $('ob-qty').value.trim();
  return text === '' ? NaN : Number(text);
}

function clearQuote() {
  const line = $('ob-quote');
  line.__print = '';
  line.__shape = '';
  line.replaceChildren();
}

// The figures change in place; the line is rebuilt only when a figure
// appears or goes.
function drawQuote() {
  const symbol = obSymbol();
  const line = $('ob-quote');
  const q = symbol ? state.quotes.get(symbol) : undefined;
  if (!q || (!isNum(q.bid) && !isNum(q.ask) && !isNum(q.last))) {
    clearQuote();
    return;
  }
  const delayed = q.delayed === true;
  const stale = q.stale === true;
  const print = [q.bid, q.ask, q.last].map((v) => (isNum(v) ? v.toFixed(2) : '')).join('/') + delayed + stale;
  if (line.__print === print) return; // already showing these figures
  line.__print = print;
  const shape = [isNum(q.bid), isNum(q.ask), isNum(q.last), delayed, stale].join();
  if (line.__shape !== shape) {
    line.__shape = shape;
    const top = el('div', 'quote-top');
    line.__spans = {};
    if (isNum(q.bid)) top.append((line.__spans.bid = el('span', 'bid')));
    if (isNum(q.bid) && isNum(q.ask)) top.append(el('span', 'quote-sep', ' / '));
    if (isNum(q.ask)) top.append((line.__spans.ask = el('span', 'ask')));
    // Prices that are not live say so beside them.
    if (delayed) top.append(el('span', 'quote-flag quote-delayed', 'delayed'));
    if (stale) top.append(el('span', 'quote-flag quote-stale', 'stale'));
    const parts = [top];
    if (isNum(q.last)) {
      const last = el('div', 'quote-last', 'Last: ');
      last.append((line.__spans.last = el('span', 'last')));
      parts.push(last);
    }
    line.replaceChildren(...parts);
  }
  for (const k of ['bid', 'ask', 'last']) if (isNum(q[k])) setText(line.__spans[k], q[k].toFixed(2));
}

subscribe('quote', ['quotes'], drawQuote);
subscribe('borrow', ['instruments'], () => updateBorrowFromInstruments(state.instruments));

export function setBorrow(text) {
  const badge = $('ob-borrow');
  const shown = text === undefined || text === null ? '' : String(text);
  if (badge.__shown === shown) return; // every state repeats the flag
  badge.__shown = shown;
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

export function onSymbolInput() {
  if (lookupTimer !== null) clearTimeout(lookupTimer);
  lookupTimer = null;
  const query = $('ob-symbol').value.trim();
  if (query === '') {
    $('ob-symbol-name').textContent = '';
    setBorrow(null);
    clearQuote();
    takeMarketSymbol(null);
    return;
  }
  lookupTimer = setTimeout(() => {
    lookupTimer = null;
    lookupSymbol(query);
  }, 350);
}

export async function lookupSymbol(query) {
  // A reply for text the field no longer holds is stale and must not paint
  // another symbol's name, badge or quote.
  const stillCurrent = () => obSymbol() === query.toUpperCase();
  let rec;
  try {
    rec = await actions.searchSymbol(query);
  } catch (e) {
    if (stillCurrent()) {
      $('ob-symbol-name').textContent = '';
      takeMarketSymbol(null);
    }
    return;
  }
  if (!stillCurrent()) return;
  // No known symbol: the panes must not keep showing the previous one.
  if (!rec || typeof rec !== 'object') {
    $('ob-symbol-name').textContent = '';
    setBorrow(null);
    takeMarketSymbol(null);
    return;
  }
  const symbol = typeof rec.symbol === 'string' && rec.symbol !== '' ? rec.symbol : query.toUpperCase();
  const input = $('ob-symbol');
  if (input.value !== symbol) {
    input.value = symbol;
    // A completion written while the trader is still typing is left selected,
    // so the next key replaces it instead of being appended to it.
    if (document.activeElement === input && symbol.startsWith(query.toUpperCase())) {
      input.setSelectionRange(query.length, symbol.length);
    }
  }
  $('ob-symbol-name').textContent = typeof rec.description === 'string' && rec.description !== '' ? rec.description : symbol;
  setBorrow(rec.borrow_status);
  drawQuote();
  if (state.connection.connected) actions.subscribeQuotes([symbol]).catch(() => {});
  takeMarketSymbol(symbol);
}

export function setSide(side) {
  currentSide = side;
  $('ob-buy').classList.toggle('active', side === 'BUY');
  $('ob-sell').classList.toggle('active', side === 'SELL');
}

export function sideKey(side) {
  setSide(side);
  const symbol = obSymbol();
  const quote = symbol ? state.quotes.get(symbol) : null;
  const price = side === 'BUY' ? actions.askOrLast(quote) : actions.bidOrLast(quote);
  if (price !== null) $('ob-price').value = price.toFixed(2);
  $('ob-symbol').focus();
}

export function onTypeChange() {
  $('ob-price').disabled = $('ob-type').value === 'MARKET';
}

export async function sendOrder() {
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
  const refused = actions.orderRefusal();
  if (refused !== null) return setObStatus(refused);
  const send = $('ob-send');
  setObStatus('Sending...');
  send.disabled = true;
  try {
    await actions.placeOrder({ symbol, side, orderType, quantity, price, tif });
    setObStatus('Order sent');
  } catch (e) {
    setObStatus('Error: ' + errText(e));
  }
  send.disabled = false;
}

export function fillBuyingPower(fraction) {
  const symbol = obSymbol();
  if (!symbol) return setObStatus('Enter symbol first');
  const bp = state.knownMetrics ? state.knownMetrics.stockBuyingPower : null;
  if (!isNum(bp) || bp <= 0) return setObStatus('No buying power data');
  const price = actions.askOrLast(state.quotes.get(symbol));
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

export function normalizeKey(e) {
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

export async function loadHotkeys() {
  let list;
  try {
    list = await actions.getHotkeys();
  } catch (e) {
    takeHotkeys([]);
    console.error('Failed to load hotkeys:', errText(e));
    return;
  }
  takeHotkeys(list);
  try {
    takeTradingOptions(await actions.getTradingOptions());
  } catch (e) {
    takeTradingOptions(null);
  }
}

export async function runBinding(binding) {
  const symbol = obSymbol();
  if (SAFETY_ACTIONS.has(binding.action)) return runSafetyAction(binding.action, symbol);
  if (!symbol) return setObStatus('Enter symbol first');
  const action = binding.action;
  if (action !== 'fill_half_bp' && action !== 'fill_full_bp') {
    const refused = actions.orderRefusal();
    if (refused !== null) return setObStatus(refused);
  } else if (!state.connection.connected) return setObStatus('Not connected');
  const offset = binding.price_offset;
  try {
    switch (action) {
      case 'close_position':
      case 'close_half': {
        const fraction = action === 'close_position' ? 1.0 : 0.5;
        const label = action === 'close_position' ? 'Closing' : 'Closing half';
        const delayed = actions.delayedQuoteRefusal(symbol);
        if (delayed !== null) return setObStatus(delayed);
        const price = actions.limitPrice(symbol, actions.closeSide(symbol), offset);
        setObStatus(label + ' ' + symbol + (price ? ' @ ' + String(price) : '') + '...');
        await actions.closePosition(symbol, fraction, price);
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
        const delayed = market ? null : actions.delayedQuoteRefusal(symbol);
        if (delayed !== null) return setObStatus(delayed);
        const price = market ? null : actions.limitPrice(symbol, side, offset);
        if (!market && price === null) return setObStatus('No price data');
        const what = ' ' + String(quantity) + ' ' + symbol + (market ? '' : ' @ ' + String(price));
        setObStatus((side === 'BUY' ? 'Buying' : 'Selling') + what + '...');
        await actions.placeOrder({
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

export function isTypingTarget(node) {
  if (!node) return false;
  if (node.tagName === 'TEXTAREA' || node.tagName === 'SELECT') return true;
  if (node.tagName === 'INPUT') return !NON_TEXT_INPUTS.has(node.type);
  return node.isContentEditable === true;
}

export function onKeyDown(e) {
  if (splashOpen) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    if (configOpen()) closeConfig();
    else openConfig();
    return;
  }
  if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
    e.preventDefault();
    actions.closeWindow().catch((err) => console.error('close_window failed:', errText(err)));
    return;
  }
  if (configOpen() || isTypingTarget(document.activeElement)) return;

  const hotkeys = state.settings.hotkeys;
  const combo = normalizeKey(e);
  if (combo !== null && hotkeys.has(combo)) {
    e.preventDefault();
    runBinding(hotkeys.get(combo));
    return;
  }
  const connected = state.connection.connected;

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
    case 'm':
      e.preventDefault();
      if (connected) toggleMarketPanes();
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
let splashOpen = true; // the overlay is in the page from the first paint

export function renderSplashTrading() {
  const rows = [];
  for (const b of state.settings.hotkeys.values()) {
    const tr = document.createElement('tr');
    let label = Object.prototype.hasOwnProperty.call(ACTION_LABELS, b.action) ? ACTION_LABELS[b.action] : String(b.action);
    if (b.quantity !== undefined && b.quantity !== null) label += ' (' + String(b.quantity) + ')';
    tr.append(el('td', 'key-name', b.key), el('td', '', label));
    rows.push(tr);
  }
  $('splash-trading').replaceChildren(...rows);
  show($('splash-no-hotkeys'), rows.length === 0);
}

export function endSplashWatch() {
  if (splashTimer !== null) clearTimeout(splashTimer);
  if (splashArmTimer !== null) clearTimeout(splashArmTimer);
  if (splashKeyListener !== null) window.removeEventListener('keydown', splashKeyListener, true);
  splashTimer = null;
  splashArmTimer = null;
  splashKeyListener = null;
}

export function showHotkeySplash() {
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

export function closeHotkeySplash() {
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

