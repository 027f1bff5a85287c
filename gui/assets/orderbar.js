// The order bar (symbol lookup, quote line, borrow badge, sending), the
// keyboard (application keys and configured hotkeys) and the hotkey overlay.
// Keys act on the latest state taken in, never waiting for a render.

import {
  page, $, call, errText, isNum, roundCents, el, show, setText, setObStatus,
} from './page.js';
import { doConnect, doDisconnect, doRefresh } from './connection.js';
import { toggleLocatePane } from './locate.js';
import { openConfig, closeConfig, cycleTheme } from './dialog.js';
import { followSymbol, toggleMarketPanes } from './market.js';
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
  flatten_symbol: 'Flatten Symbol',
  flatten_all: 'Flatten All',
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

// Price for an order on `side` derived from the symbol's latest quote: a buy
// bids above the bid, a sell offers below the ask (falling back to last).
export function limitPrice(symbol, side, offset) {
  const quote = page.currentPrices.get(symbol);
  if (!quote) return null;
  const off = isNum(offset) ? offset : 0;
  const primary = side === 'BUY' ? quote.bid : quote.ask;
  const base = isNum(primary) && primary !== 0 ? primary : quote.last;
  if (!isNum(base)) return null;
  return roundCents(side === 'BUY' ? base + off : base - off);
}

export function askOrLast(quote) {
  if (!quote) return null;
  if (isNum(quote.ask) && quote.ask !== 0) return quote.ask;
  return isNum(quote.last) ? quote.last : null;
}

export function bidOrLast(quote) {
  if (!quote) return null;
  if (isNum(quote.bid) && quote.bid !== 0) return quote.bid;
  return isNum(quote.last) ? quote.last : null;
}

function clearQuote() {
  const line = $('ob-quote');
  line.__print = '';
  line.replaceChildren();
}

export function renderQuote(symbol) {
  const line = $('ob-quote');
  const q = page.currentPrices.get(symbol);
  if (!q || (!isNum(q.bid) && !isNum(q.ask) && !isNum(q.last))) {
    clearQuote();
    return;
  }
  const print = [q.bid, q.ask, q.last].map((v) => (isNum(v) ? v.toFixed(2) : '')).join('/');
  if (line.__print === print) return; // already showing these figures
  line.__print = print;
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

export function updateBorrowFromInstruments(instruments) {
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
    followSymbol(null);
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
    rec = await call('search_symbol', { query });
  } catch (e) {
    if (stillCurrent()) {
      $('ob-symbol-name').textContent = '';
      followSymbol(null);
    }
    return;
  }
  if (!stillCurrent()) return;
  // No known symbol: the panes must not keep showing the previous one.
  if (!rec || typeof rec !== 'object') {
    $('ob-symbol-name').textContent = '';
    setBorrow(null);
    followSymbol(null);
    return;
  }
  const symbol = typeof rec.symbol === 'string' && rec.symbol !== '' ? rec.symbol : query.toUpperCase();
  const input = $('ob-symbol');
  if (input.value !== symbol) input.value = symbol;
  $('ob-symbol-name').textContent = typeof rec.description === 'string' && rec.description !== '' ? rec.description : symbol;
  setBorrow(rec.borrow_status);
  renderQuote(symbol);
  if (page.connected) call('subscribe_quotes', { symbols: [symbol] }).catch(() => {});
  followSymbol(symbol);
}

export function setSide(side) {
  currentSide = side;
  $('ob-buy').classList.toggle('active', side === 'BUY');
  $('ob-sell').classList.toggle('active', side === 'SELL');
}

export function sideKey(side) {
  setSide(side);
  const symbol = obSymbol();
  const quote = symbol ? page.currentPrices.get(symbol) : null;
  const price = side === 'BUY' ? askOrLast(quote) : bidOrLast(quote);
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

export function fillBuyingPower(fraction) {
  const symbol = obSymbol();
  if (!symbol) return setObStatus('Enter symbol first');
  const bp = page.currentMetrics ? page.currentMetrics.stockBuyingPower : null;
  if (!isNum(bp) || bp <= 0) return setObStatus('No buying power data');
  const price = askOrLast(page.currentPrices.get(symbol));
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
    list = await call('get_hotkeys');
  } catch (e) {
    page.hotkeyMap.clear();
    console.error('Failed to load hotkeys:', errText(e));
    return;
  }
  page.hotkeyMap.clear();
  if (!Array.isArray(list)) return;
  for (const b of list) {
    if (b && typeof b.key === 'string') {
      page.hotkeyMap.delete(b.key); // the later binding wins and is listed where it was loaded
      page.hotkeyMap.set(b.key, b);
    }
  }
}

export async function runBinding(binding) {
  const symbol = obSymbol();
  if (SAFETY_ACTIONS.has(binding.action)) return runSafetyAction(binding.action, symbol);
  if (!symbol) return setObStatus('Enter symbol first');
  if (!page.connected) return setObStatus('Not connected');
  const action = binding.action;
  const offset = binding.price_offset;
  try {
    switch (action) {
      case 'close_position':
      case 'close_half': {
        const fraction = action === 'close_position' ? 1.0 : 0.5;
        const label = action === 'close_position' ? 'Closing' : 'Closing half';
        const side = (page.cachedPositions.get(symbol) || 0) > 0 ? 'SELL' : 'BUY';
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

export function isTypingTarget(node) {
  if (!node) return false;
  if (node.tagName === 'TEXTAREA' || node.tagName === 'SELECT') return true;
  if (node.tagName === 'INPUT') return !NON_TEXT_INPUTS.has(node.type);
  return node.isContentEditable === true;
}

export function onKeyDown(e) {
  if (page.splashOpen) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    if (page.configModalOpen) closeConfig();
    else openConfig();
    return;
  }
  if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
    e.preventDefault();
    call('close_window').catch((err) => console.error('close_window failed:', errText(err)));
    return;
  }
  if (page.configModalOpen || isTypingTarget(document.activeElement)) return;

  const combo = normalizeKey(e);
  if (combo !== null && page.hotkeyMap.has(combo)) {
    e.preventDefault();
    runBinding(page.hotkeyMap.get(combo));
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
      if (!page.connected) doConnect();
      break;
    case 'd':
      if (page.connected) doDisconnect();
      break;
    case 'b':
    case 's':
      e.preventDefault();
      if (page.connected) sideKey(e.key === 'b' ? 'BUY' : 'SELL');
      break;
    case 'l':
      e.preventDefault();
      if (page.connected) toggleLocatePane();
      break;
    case 'r':
      e.preventDefault();
      if (page.connected) doRefresh();
      break;
    case 'm':
      e.preventDefault();
      if (page.connected) toggleMarketPanes();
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

export function renderSplashTrading() {
  const rows = [];
  for (const b of page.hotkeyMap.values()) {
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
  page.splashOpen = true;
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
  if (!page.splashOpen) return;
  page.splashOpen = false;
  endSplashWatch();
  const layer = $('hotkey-splash');
  layer.classList.add('closing');
  splashHideTimer = setTimeout(() => {
    splashHideTimer = null;
    layer.classList.remove('show', 'closing');
    layer.classList.add('hidden');
  }, 300);
}

