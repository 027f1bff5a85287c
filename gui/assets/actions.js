// Commands to the native side. Each returns the command's promise: the caller
// shows the outcome, and what comes back as data goes through intake. Orders
// are sized and priced from the store, and every order-sending command names
// the account the state is on, so that the native side sends nothing if the
// broker is on another account by then. No view is imported here.

import { state } from './store.js';
import { isNum, roundCents } from './page.js';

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

export function closePosition(symbol, fraction, price) {
  return call('close_symbol_position', withAccount({ symbol, fraction, price }));
}

// Cancels the symbols' working orders, closes what is left and follows each
// close to its end (symbols null: every open position); answers what became
// of each.
export function flattenPositions(symbols) {
  return call('flatten_positions', withAccount({ symbols }));
}

export function cancelOrder(orderChainId) {
  return call('cancel_order', { orderChainId });
}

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
