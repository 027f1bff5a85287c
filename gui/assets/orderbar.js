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
import { NUDGE_ACTIONS, DEFAULT_NUDGE_KEYS, nudgeSelected, selectedOrder, secondPress, disarm } from './orderedit.js';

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
  stop_buy: 'Stop Buy',
  stop_sell: 'Stop Sell',
  stop_position: 'Stop for Position',
  stop_to_breakeven: 'Stop to Break-even',
  order_price_up: 'Chosen Order Price Up',
  order_price_down: 'Chosen Order Price Down',
  risk_buy: 'Risk Buy (sized, with stop and target)',
  risk_sell: 'Risk Sell (sized, with stop and target)',
};

// Keys whose binding's quantity is not used: the risk sizes the entry.
const RISK_ACTIONS = new Set(['risk_buy', 'risk_sell']);

const STOP_TYPES = new Set(['STOP_MARKET', 'STOP_LIMIT']);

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
  // A stop set for one symbol means nothing for another.
  $('ob-risk-stop').value = '';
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
  const type = $('ob-type').value;
  $('ob-price').disabled = type === 'MARKET' || type === 'STOP_MARKET';
  show($('ob-stop'), STOP_TYPES.has(type));
  // An entry with a protective stop is a limit or a market entry.
  show($('ob-risk-stop'), !STOP_TYPES.has(type));
  show($('ob-risk'), !STOP_TYPES.has(type));
  disarm();
}

function readPrice(id) {
  const text = $(id).value.trim();
  return text === '' ? null : Number(text);
}

export async function sendOrder() {
  const symbol = obSymbol();
  const side = currentSide;
  const orderType = $('ob-type').value;
  const quantity = obQuantity();
  const tif = $('ob-tif').value;
  let price = null;
  let stopPrice = null;
  if (!symbol) return setObStatus('Enter symbol');
  // With the order bar's Stop filled the entry goes out with its stop and target.
  if (!STOP_TYPES.has(orderType) && readPrice('ob-risk-stop') !== null) return sendRiskEntry(symbol, side, orderType);
  if (!isNum(quantity) || quantity <= 0) return setObStatus('Enter quantity');
  if (orderType === 'LIMIT' || orderType === 'STOP_LIMIT') {
    price = readPrice('ob-price');
    if (!isNum(price) || price <= 0) return setObStatus(orderType === 'LIMIT' ? 'Enter price' : 'Enter limit price');
  }
  const stop = STOP_TYPES.has(orderType);
  if (stop) {
    stopPrice = readPrice('ob-stop');
    if (stopPrice === null) return setObStatus('Enter stop price');
    if (!isNum(stopPrice) || stopPrice <= 0) return setObStatus('Stop price must be above 0');
  }
  const refused = actions.orderRefusal();
  if (refused !== null) return setObStatus(refused);
  if (stop) {
    const why = actions.immediateStop(symbol, side, stopPrice);
    const sig = [symbol, side, orderType, quantity, price, stopPrice, tif].join('|');
    if (why !== null && !secondPress('bar:' + sig, why + '. Press SEND again to send it')) return setObStatus(why);
  }
  disarm();
  const send = $('ob-send');
  setObStatus('Sending...');
  send.disabled = true;
  try {
    const order = { symbol, side, orderType, quantity, price, tif };
    if (stop) order.stopPrice = stopPrice;
    await actions.placeOrder(order);
    setObStatus('Order sent');
  } catch (e) {
    setObStatus('Error: ' + errText(e));
  }
  send.disabled = false;
}

// The order bar's Stop and Risk $ as risk_entry takes them (`quantity`: the
// size to send when no Risk $ is filled), or the text of the first that is wrong.
function riskFields(entry, quantity) {
  const stop = readPrice('ob-risk-stop');
  if (stop !== null) {
    if (!isNum(stop) || stop <= 0) return 'Stop price must be above 0';
    entry.stopPrice = stop;
  }
  const riskText = $('ob-risk').value.trim();
  if (riskText !== '') {
    const risk = Number(riskText);
    if (!isNum(risk) || risk <= 0) return 'Risk $ must be above 0';
    entry.risk = risk;
  } else if (quantity !== undefined) {
    if (!isNum(quantity) || quantity <= 0) return 'Enter quantity or Risk $';
    entry.quantity = quantity;
  }
  return null;
}

async function sendRiskEntry(symbol, side, orderType) {
  const entry = { symbol, side, orderType };
  const wrong = riskFields(entry, obQuantity());
  if (wrong !== null) return setObStatus(wrong);
  if (orderType === 'LIMIT') {
    const price = readPrice('ob-price');
    if (!isNum(price) || price <= 0) return setObStatus('Enter price');
    entry.price = price;
  }
  const refused = actions.orderRefusal();
  if (refused !== null) return setObStatus(refused);
  disarm();
  const send = $('ob-send');
  setObStatus('Sending...');
  send.disabled = true;
  try {
    setObStatus(String(await actions.riskEntry(entry)));
  } catch (e) {
    setObStatus('Error: ' + errText(e));
  }
  send.disabled = false;
}

// risk_buy / risk_sell: a limit entry priced as the limit keys price theirs,
// sized natively from the order bar's Risk $ (else the configured risk) and
// its Stop (else the configured offset).
async function riskKey(binding, symbol) {
  const side = binding.action === 'risk_buy' ? 'BUY' : 'SELL';
  const delayed = actions.delayedQuoteRefusal(symbol);
  if (delayed !== null) return setObStatus(delayed);
  const price = actions.limitPrice(symbol, side, binding.price_offset);
  if (price === null) return setObStatus('No price data');
  const entry = { symbol, side, orderType: 'LIMIT', price };
  const wrong = riskFields(entry, undefined);
  if (wrong !== null) return setObStatus(wrong);
  setObStatus((side === 'BUY' ? 'Buying ' : 'Selling ') + symbol + ' @ ' + String(price) + ' with a stop...');
  setObStatus(String(await actions.riskEntry(entry)));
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
      case 'stop_buy':
      case 'stop_sell':
      case 'stop_position':
        await stopKey(binding, symbol);
        break;
      case 'stop_to_breakeven':
        await stopToBreakeven(binding, symbol);
        break;
      case 'risk_buy':
      case 'risk_sell':
        await riskKey(binding, symbol);
        break;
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

// A stop that would trigger at once goes out only on a second press of its key.
function stopConfirmed(binding, symbol, side, stop, what) {
  const why = actions.immediateStop(symbol, side, stop);
  if (why === null) return true;
  const sig = ['key', binding.key, symbol, side, stop, what].join('|');
  if (secondPress(sig, why + '. Press ' + binding.key + ' again to send it')) return true;
  setObStatus(why);
  return false;
}

// stop_buy / stop_sell: a stop `price_offset` beyond the last price (or the
// watched side of the quote, with price_base "quote"). stop_position: a stop
// on the closing side for what of the position no working stop covers yet.
async function stopKey(binding, symbol) {
  const action = binding.action;
  let side;
  let quantity;
  if (action === 'stop_position') {
    const held = actions.positionOf(symbol);
    if (!isNum(held) || held === 0) return setObStatus('No position in ' + symbol);
    const cover = actions.stopCover(symbol, held);
    side = cover.side;
    quantity = Math.abs(held) - cover.covered;
    if (quantity <= 1e-9) return setObStatus('Stop already working for ' + symbol + ': ' + String(cover.covered) + ' shares');
  } else {
    side = action === 'stop_buy' ? 'BUY' : 'SELL';
    quantity = isNum(binding.quantity) ? binding.quantity : obQuantity();
    if (!isNum(quantity) || quantity <= 0) return setObStatus('No quantity');
  }
  const delayed = actions.delayedQuoteRefusal(symbol);
  if (delayed !== null) return setObStatus(delayed.replace('limit price', 'stop price'));
  const stop = actions.stopPriceFor(symbol, side, binding.price_offset, binding.price_base);
  if (stop === null) return setObStatus('No price data');
  const what = ' ' + String(quantity) + ' ' + symbol + ' @ ' + String(stop);
  if (!stopConfirmed(binding, symbol, side, stop, what)) return;
  const label = side === 'BUY' ? 'Stop buy' : 'Stop sell';
  setObStatus(label + what + '...');
  await actions.placeOrder({ symbol, side, orderType: 'STOP_MARKET', quantity, price: null, stopPrice: stop, tif: 'DAY' });
  setObStatus(label + ' sent:' + what);
}

// Moves the symbol's working stops (closing side) to the position's average price.
async function stopToBreakeven(binding, symbol) {
  const held = actions.positionOf(symbol);
  if (!isNum(held) || held === 0) return setObStatus('No position in ' + symbol);
  const avg = actions.averagePriceOf(actions.positionRecord(symbol));
  if (avg === null) return setObStatus('No average price for ' + symbol);
  const side = held > 0 ? 'SELL' : 'BUY';
  const stops = actions.workingStops(symbol, side).filter(([, o]) => o.orderChainId !== undefined && o.orderChainId !== null && o.orderChainId !== '');
  if (stops.length === 0) return setObStatus('No working stop for ' + symbol);
  const tick = actions.tickOf(symbol, avg);
  const be = actions.roundToTick(avg, tick);
  const moving = stops.filter(([, o]) => o.stopPrice !== be);
  if (moving.length === 0) return setObStatus(symbol + ' stop already at ' + String(be));
  if (!stopConfirmed(binding, symbol, side, be, 'breakeven')) return;
  setObStatus('Moving ' + symbol + ' stop to ' + String(be) + '...');
  for (const [, o] of moving) {
    const change = { stopPrice: be };
    // A stop limit keeps the distance from its stop to its limit.
    if (o.type === 'STOP_LIMIT' && isNum(o.limitPrice) && isNum(o.stopPrice)) {
      change.price = actions.roundToTick(o.limitPrice + (be - o.stopPrice), tick);
    }
    await actions.modifyOrder(String(o.orderChainId), change);
  }
  setObStatus(symbol + ' stop moved to ' + String(be));
}

// The binding of a key that moves the chosen order's price: a configured one,
// else the default arrows while no binding names a nudge action.
function nudgeBinding(combo) {
  const hotkeys = state.settings.hotkeys;
  if (hotkeys.has(combo)) {
    const b = hotkeys.get(combo);
    return NUDGE_ACTIONS.has(b.action) ? b : null;
  }
  for (const b of hotkeys.values()) if (NUDGE_ACTIONS.has(b.action)) return null;
  return DEFAULT_NUDGE_KEYS.get(combo) || null;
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
  const nudge = combo === null ? null : nudgeBinding(combo);
  if (nudge !== null && (selectedOrder() !== null || hotkeys.has(combo))) {
    e.preventDefault();
    const refused = actions.orderRefusal();
    if (refused !== null) return setObStatus(refused);
    const ticks = isNum(nudge.quantity) && nudge.quantity > 0 ? nudge.quantity : 1;
    if (!nudgeSelected(NUDGE_ACTIONS.get(nudge.action) * ticks)) setObStatus('Choose a working order in the orders table');
    return;
  }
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
    if (b.quantity !== undefined && b.quantity !== null && !RISK_ACTIONS.has(b.action)) label += ' (' + String(b.quantity) + ')';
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

