// State intake: every "state-update" is taken in, in order, for what the page
// keeps across states (order history, locate requests, prices, positions and
// metrics for the order bar and hotkeys). Drawing is left to the render
// scheduler, which draws the latest of it once per frame.

import { page, $, isNum, timeOfDay } from './page.js';
import { requestRender, cancelRender, onRender } from './scheduler.js';
import { renderMetrics, renderPositions, mergeOrders, renderOrders } from './tables.js';
import { renderAccountDesc, renderAccountChooser } from './connection.js';
import { obSymbol, renderQuote, updateBorrowFromInstruments } from './orderbar.js';
import { mergeLocateRequests } from './locate.js';
import { onPositions } from './safety.js';

// What the next render draws; each field is what the latest update said.
const view = {
  metrics: null,
  positions: undefined,
  account: null, // the last current_account an update carried
  accounts: null, // the last non-empty account list, with its current account
};
let metricsPrint = null;
let positionsPrint = null;
let footerTimer = null;

onRender('metrics', () => renderMetrics(view.metrics));
onRender('positions', () => renderPositions(view.positions));
onRender('orders', renderOrders);
onRender('account', () => {
  if (view.account) renderAccountDesc(view.account);
  if (view.accounts) renderAccountChooser(view.accounts.list, view.accounts.current);
});
onRender('quote', () => {
  const sym = obSymbol();
  if (sym) renderQuote(sym);
});

export function onStateUpdate(payload) {
  const state = payload && payload.state;
  if (!state || typeof state !== 'object') return;
  applyState(state);
}

function printOf(v) {
  return v === undefined ? '' : JSON.stringify(v);
}

export function applyState(state) {
  if (state.metrics) page.currentMetrics = state.metrics;
  // The bridge hands on an unchanged list as the very same (frozen) array.
  const samePositions = state.positions !== undefined && state.positions === view.positions;
  if (Array.isArray(state.positions) && !samePositions) {
    const cached = new Map();
    for (const p of state.positions) {
      if (p && typeof p.symbol === 'string' && p.symbol !== '') {
        cached.set(p.symbol, isNum(p.quantity) ? p.quantity : 0);
      }
    }
    page.cachedPositions = cached;
    onPositions(cached);
  }

  // Metrics and positions are small: their JSON tells whether to redraw.
  view.metrics = state.metrics || null;
  const mp = printOf(view.metrics);
  if (mp !== metricsPrint) {
    metricsPrint = mp;
    requestRender('metrics');
  }
  if (!samePositions) {
    view.positions = state.positions;
    const pp = printOf(view.positions);
    if (pp !== positionsPrint) {
      positionsPrint = pp;
      requestRender('positions');
    }
  }
  if (mergeOrders(state.orders)) requestRender('orders');
  const acc = state.current_account;
  if (acc && typeof acc === 'object') {
    view.account = acc;
    requestRender('account');
  }
  const accounts = Array.isArray(state.accounts) ? state.accounts.filter((a) => a && typeof a === 'object') : [];
  if (accounts.length > 0) {
    view.accounts = { list: accounts, current: acc && typeof acc === 'object' ? acc.id : undefined };
    requestRender('account');
  }

  if (state.prices && typeof state.prices === 'object') {
    for (const symbol in state.prices) {
      const quote = state.prices[symbol];
      if (quote && typeof quote === 'object') page.currentPrices.set(symbol, quote);
    }
    const sym = obSymbol();
    if (sym && Object.prototype.hasOwnProperty.call(state.prices, sym)) requestRender('quote');
  }

  mergeLocateRequests(state.short_locate_requests);
  updateBorrowFromInstruments(state.instruments);

  if (!page.updatePending) {
    page.updatePending = true;
    footerTimer = setTimeout(() => {
      footerTimer = null;
      page.updatePending = false;
      $('last-update').textContent = 'Updated: ' + timeOfDay(new Date());
    }, 1000);
  }
}

// After a disconnect: nothing of an earlier update is drawn any more.
export function dropPendingState() {
  for (const part of ['metrics', 'positions', 'orders', 'account', 'quote']) cancelRender(part);
  view.metrics = null;
  view.positions = undefined;
  view.account = null;
  view.accounts = null;
  metricsPrint = printOf(null);
  positionsPrint = printOf([]);
  if (footerTimer !== null) clearTimeout(footerTimer);
  footerTimer = null;
  page.updatePending = false;
}
