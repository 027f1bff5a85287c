// Market data for the order bar's symbol: the subscription that feeds the
// Level 2 pane and tape, and when the panes are shown. The shell drops the
// previous symbol's subscription itself, so the page only ever names the
// symbol it wants now (or null for none).

import { state, subscribe } from './store.js';
import * as actions from './actions.js';
import { $, errText, show } from './page.js';

let subscribed = null; // what the shell was last asked for on this connection
let epoch = -1; // the connection that request was made on
let panesOn = true; // the trader's show/hide choice

// Subscriptions do not outlive a session: a new one asks again for the symbol
// on screen.
function follow() {
  const c = state.connection;
  const symbol = state.market.symbol;
  if (c.connected && epoch !== c.epoch) {
    epoch = c.epoch;
    subscribed = null;
  }
  if (c.connected && subscribed !== symbol) {
    subscribed = symbol;
    actions.subscribeMarketData(symbol).catch((e) => {
      console.warn('subscribe_market_data failed:', errText(e));
    });
  }
  updatePanes();
}

subscribe('market', ['market', 'connection'], follow);

export function toggleMarketPanes() {
  panesOn = !panesOn;
  updatePanes();
}

function updatePanes() {
  const connected = state.connection.connected;
  const visible = connected && state.market.symbol !== null && panesOn;
  show($('ladder-pane'), visible);
  show($('tape-pane'), visible);
  show($('market-toggle'), connected);
  $('market-toggle').classList.toggle('active', panesOn);
}
