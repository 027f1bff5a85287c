// Market data for the order bar's symbol: which symbol the Level 2 and tape
// panes follow, the subscription that feeds them, and when they are shown.
// The shell drops the previous symbol's subscription itself, so the page only
// ever names the symbol it wants now (or null for none).

import { page, $, call, errText, show } from './page.js';
import { takeDepth, clearLadder } from './ladder.js';
import { takePrints, clearTape } from './tape.js';

let current = null; // symbol the panes follow, or null
let subscribed = null; // what the shell was last asked for on this connection
let panesOn = true; // the trader's show/hide choice

export function marketSymbol() {
  return current;
}

function subscribe() {
  if (!page.connected || subscribed === current) return;
  subscribed = current;
  call('subscribe_market_data', { symbol: current }).catch((e) => {
    console.warn('subscribe_market_data failed:', errText(e));
  });
}

// The order bar settled on `symbol` (null: no symbol). Data of the previous
// symbol never shows under the new one.
export function followSymbol(symbol) {
  const next = typeof symbol === 'string' && symbol !== '' ? symbol : null;
  if (next !== current) {
    current = next;
    clearLadder(current);
    clearTape(current);
  }
  subscribe();
  updatePanes();
}

// Connection changes: subscriptions do not outlive a session, so a new one
// asks again for the symbol on screen; a lost one leaves no stale book.
export function onMarketConnection(connected) {
  subscribed = null;
  if (connected) subscribe();
  else clearLadder(current);
  updatePanes();
}

export function onDepthUpdate(payload) {
  if (current === null || !payload || payload.symbol !== current) return;
  takeDepth(payload);
}

export function onTimeAndSales(payload) {
  if (current === null || !payload || !Array.isArray(payload.prints)) return;
  takePrints(payload.prints, current);
}

export function toggleMarketPanes() {
  panesOn = !panesOn;
  updatePanes();
}

function updatePanes() {
  const visible = page.connected && current !== null && panesOn;
  show($('ladder-pane'), visible);
  show($('tape-pane'), visible);
  show($('market-toggle'), page.connected);
  $('market-toggle').classList.toggle('active', panesOn);
}
