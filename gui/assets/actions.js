// Commands to the native side. Each returns the command's promise: the caller
// shows the outcome, and what comes back as data goes through intake. Orders
// are sized and priced from the store, and every order-sending command names
// the account the state is on, so that the native side sends nothing if the
// broker is on another account by then. No view is imported here.

import { state } from './store.js';
import { FINAL_STATUSES, isNum, orderKey, roundCents } from './page.js';

// Looked up at every call: the bridge may be replaced after the page loaded.
export function call(command, args) {
  return window.invoke(command, args === undefined ? {} : args);
}

// The account the state shows (undefined before a state names one).
export function currentAccount() {
  const acc = state.account.current;
  return acc && acc.id !== undefined && acc.id !== null ? String(acc.id) : undefined;
}

function withAccount(args) {
  const account = currentAccount();
  return account === undefined ? args : Object.assign(args, { account });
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

// Price for an order on `side` derived from the symbol's latest quote: a buy
// bids above the bid, a sell offers below the ask (falling back to last).
export function limitPrice(symbol, side, offset) {
  const quote = state.quotes.get(symbol);
  if (!quote) return null;
  const off = isNum(offset) ? offset : 0;
  const primary = side === 'BUY' ? quote.bid : quote.ask;
  const base = isNum(primary) && primary !== 0 ? primary : quote.last;
  if (!isNum(base)) return null;
  return roundCents(side === 'BUY' ? base + off : base - off);
}

// Why a limit key must not take its price from the symbol's quote: it is
// delayed (an account without live data) and the configuration does not allow that.
export function delayedQuoteRefusal(symbol) {
  const quote = state.quotes.get(symbol);
  if (!quote || quote.delayed !== true || state.settings.allowDelayedQuotes) return null;
  return symbol + ' quote is delayed 15 min; limit price not set from it';
}

export function positionOf(symbol) {
  return state.positions.bySymbol.get(symbol) || 0;
}

export function closeSide(symbol) {
  return positionOf(symbol) > 0 ? 'SELL' : 'BUY';
}

// Order keys are refused while an account switch is under way: the state
// still shows the old account's positions.
export function orderRefusal() {
  if (!state.connection.connected) return 'Not connected';
  if (state.connection.switching) return 'Switching account: no orders until it is done';
  return null;
}

export function placeOrder(order) {
  return call('place_order', withAccount(Object.assign({}, order)));
}

// An entry sized from the risk and its stop, sent with its stop and target
// as one bracket; answers what went out, as the status line shows it.
export function riskEntry(entry) {
  return call('risk_entry', withAccount(Object.assign({}, entry)));
}

export const getBrackets = () => call('get_brackets');

// The open P&L in R of `symbol`'s open brackets at price `last`: each one's
// move from its entry's fill against its planned risk per share, weighted by
// the shares it holds; null when none has a planned risk. Shares of the
// position that no bracket opened do not count.
export function bracketR(symbol, last) {
  let rShares = 0;
  let shares = 0;
  for (const b of state.brackets.list) {
    if (b.symbol !== symbol || !isNum(b.risk) || b.risk <= 0 || !isNum(b.quantity) || b.quantity <= 0) continue;
    const held = isNum(b.filled) ? Math.min(b.filled, b.quantity) : 0;
    if (held <= 0 || !(b.phase === 'open' || b.phase === 'entering')) continue;
    const entry = b.entryChainId !== null && b.entryChainId !== undefined ? state.orders.get(String(b.entryChainId)) : null;
    const fill = entry && isNum(entry.averagePrice) && entry.averagePrice > 0 ? entry.averagePrice : b.entryPrice;
    if (!isNum(fill)) continue;
    const move = (last - fill) * (b.side === 'SELL' ? -1 : 1);
    rShares += (move / (b.risk / b.quantity)) * held;
    shares += held;
  }
  return shares > 0 ? rShares / shares : null;
}

export function closePosition(symbol, fraction, price) {
  return call('close_symbol_position', withAccount({ symbol, fraction, price }));
}

// Cancels the symbols' working orders, closes what is left and follows each
// close to its end (symbols null: every open position); answers what became
// of each.
export function flattenPositions(symbols) {
  return call('flatten_positions', withAccount({ symbols }));
}

// Changes a working order: `change` holds any of quantity, price (the limit)
// and stopPrice.
export function modifyOrder(orderChainId, change) {
  return call('modify_order', withAccount(Object.assign({ orderChainId }, change)));
}

export const REPLACED_PREFIX = 'Replaced: new order ';

// The chain id of the order a replacement answer names (null: the order kept its id).
export function replacementKey(answer) {
  if (typeof answer !== 'string' || !answer.startsWith(REPLACED_PREFIX)) return null;
  try {
    const ids = JSON.parse(answer.slice(REPLACED_PREFIX.length));
    return ids && typeof ids === 'object' ? orderKey(ids) : null;
  } catch (e) {
    return null;
  }
}

export function isStopType(type) {
  return type === 'STOP_MARKET' || type === 'STOP_LIMIT' || type === 'STOP';
}

export function isWorking(key, o) {
  return !FINAL_STATUSES.has(o.status) && !state.unconfirmed.has(key);
}

// The price step of `symbol`: the instrument's own increment when the broker
// gave one, else a cent (a hundredth of a cent below one dollar).
export function tickOf(symbol, price) {
  if (Array.isArray(state.instruments)) {
    const inst = state.instruments.find((i) => i && i.symbol === symbol);
    if (inst && isNum(inst.priceIncrement) && inst.priceIncrement > 0) return inst.priceIncrement;
  }
  return isNum(price) && price < 1 ? 0.0001 : 0.01;
}

export function roundToTick(v, tick) {
  const steps = Math.round(Number((v / tick).toPrecision(12)));
  const decimals = Math.max(0, Math.ceil(-Math.log10(tick) - 1e-9));
  return Number((steps * tick).toFixed(Math.min(decimals, 10)));
}

// Stop price for a stop key: `offset` beyond the last price (base "last") or
// beyond the side the stop watches (base "quote": the ask for a buy, the bid
// for a sell); each falls back to the other when missing.
export function stopPriceFor(symbol, side, offset, base) {
  const quote = state.quotes.get(symbol);
  if (!quote) return null;
  const watched = side === 'BUY' ? quote.ask : quote.bid;
  const order = base === 'quote' ? [watched, quote.last] : [quote.last, watched];
  const from = order.find((v) => isNum(v) && v > 0);
  if (from === undefined) return null;
  const off = isNum(offset) ? offset : 0;
  return roundToTick(side === 'BUY' ? from + off : from - off, tickOf(symbol, from));
}

// Why a stop would trigger as soon as it arrives: a buy stop at or below the
// ask, a sell stop at or above the bid (last price when that side is missing).
export function immediateStop(symbol, side, stop) {
  if (!isNum(stop)) return null;
  const quote = state.quotes.get(symbol);
  if (side === 'BUY') {
    const ask = askOrLast(quote);
    if (ask !== null && ask > 0 && stop <= ask) return 'Buy stop ' + stop.toFixed(2) + ' is at or below the ask ' + ask.toFixed(2) + ': it would trigger at once';
  } else {
    const bid = bidOrLast(quote);
    if (bid !== null && bid > 0 && stop >= bid) return 'Sell stop ' + stop.toFixed(2) + ' is at or above the bid ' + bid.toFixed(2) + ': it would trigger at once';
  }
  return null;
}

// The working stop orders by symbol ([key, order], in the history's order),
// worked out again only when the order history or what it trusts changed.
const stopIndex = { orders: -1, unconfirmed: -1, bySymbol: new Map() };

function workingStopsBySymbol() {
  if (stopIndex.orders !== state.orders.rev || stopIndex.unconfirmed !== state.unconfirmed.rev) {
    const bySymbol = new Map();
    for (const [key, o] of state.orders) {
      if (!isStopType(o.type) || !isWorking(key, o)) continue;
      let list = bySymbol.get(o.instrument);
      if (list === undefined) bySymbol.set(o.instrument, (list = []));
      list.push([key, o]);
    }
    stopIndex.bySymbol = bySymbol;
    stopIndex.orders = state.orders.rev;
    stopIndex.unconfirmed = state.unconfirmed.rev;
  }
  return stopIndex.bySymbol;
}

// The working stop orders of `symbol` on `side` (null: either side): [key, order].
export function workingStops(symbol, side) {
  const list = workingStopsBySymbol().get(symbol);
  if (list === undefined) return [];
  return side === null ? list.slice() : list.filter(([, o]) => o.side === side);
}

export function remainingOf(o) {
  if (isNum(o.remainingQuantity)) return Math.abs(o.remainingQuantity);
  if (!isNum(o.quantity)) return 0;
  return Math.max(0, Math.abs(o.quantity) - (isNum(o.filledQuantity) ? Math.abs(o.filledQuantity) : 0));
}

// How much of the position the working stops on its closing side cover.
export function stopCover(symbol, quantity) {
  const side = quantity > 0 ? 'SELL' : 'BUY';
  const stops = workingStops(symbol, side).map(([, o]) => o);
  const covered = stops.reduce((sum, o) => sum + remainingOf(o), 0);
  return { side, stops, covered };
}

// A position's average price per share, from what the broker reports: IBKR
// gives the cost as |qty| x average cost, DXtrade as qty x average price.
export function averagePriceOf(p) {
  if (!p || !isNum(p.quantity) || p.quantity === 0) return null;
  for (const v of [p.openCost, p.cost]) if (isNum(v) && v !== 0) return Math.abs(v) / Math.abs(p.quantity);
  return null;
}

export function positionRecord(symbol) {
  const list = state.positions.list;
  if (!Array.isArray(list)) return null;
  return list.find((p) => p && p.symbol === symbol) || null;
}

export function cancelOrder(orderChainId) {
  return call('cancel_order', { orderChainId });
}

export const getRisk = () => call('get_risk');
// The kill switch: locks opening orders until the next trading day and
// cancels and flattens everything; answers flatten's report.
export const lockTradingToday = () => call('lock_trading_today');

export const connect = () => call('connect');
export const disconnect = () => call('disconnect');
export const refresh = () => call('refresh');
export const switchAccount = (accountId) => call('switch_account', { accountId });
export const getState = () => call('get_state');
export const getConfig = () => call('get_config');
export const saveConfig = (config) => call('save_config', { config });
export const saveTheme = (theme) => call('save_theme', { theme });
export const getHotkeys = () => call('get_hotkeys');
export const getTradingOptions = () => call('get_trading_options');
export const getVersion = () => call('get_version');
export const closeWindow = () => call('close_window');
export const searchSymbol = (query) => call('search_symbol', { query });
export const subscribeQuotes = (symbols) => call('subscribe_quotes', { symbols });
export const subscribeMarketData = (symbol) => call('subscribe_market_data', { symbol });
export const getLocateDestinations = () => call('get_short_locate_destinations');
export const requestLocate = (symbol, quantity, destination) =>
  call('request_short_locate', { symbol, quantity, destination });
export const answerLocate = (locateId, accept) =>
  call(accept ? 'accept_short_locate' : 'decline_short_locate', { locateId });
