// The page's entry module: wires the controls and the native events to the
// modules that handle them and runs the start-up sequence.

import { $, errText, textOf } from './page.js';
import { state } from './store.js';
import * as actions from './actions.js';
import {
  onStateUpdate, applyState, onConnectionStatus, onRiskUpdate, onDepthUpdate, onTimeAndSales, onMarketDataError, onLocateUpdate,
  takeLocateDestinations, onOrderAlert, onBrackets,
} from './intake.js';
import { followOrdersView, onDividerDown, onDividerMove, onDividerUp } from './tables.js';
import { doConnect, doDisconnect, onAccountChosen, loadConfig, loadLocateDestinations } from './connection.js';
import { onSymbolInput, lookupSymbol, setSide, onTypeChange, sendOrder, onKeyDown, loadHotkeys, showHotkeySplash } from './orderbar.js';
import { toggleLocatePane, requestLocate, answerLocate, renderLocateHistory } from './locate.js';
import { toggleMarketPanes } from './market.js';
import './ladder.js';
import { onTapeFilter } from './tape.js';
import { dismissSafetyStrip } from './safety.js';
import { onOrderRowClick } from './orderedit.js';
import './alerts.js';
import { wireRiskBar, loadRisk } from './riskbar.js';
import { saveConfig, closeConfig, onBrokerPicked, togglePassword, applyTheme, markUnconfigured } from './dialog.js';

function wire() {
  $('connect-btn').addEventListener('click', () => {
    if (state.connection.connected) doDisconnect();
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

  $('market-toggle').addEventListener('click', toggleMarketPanes);
  $('tape-min').addEventListener('input', onTapeFilter);
  $('safety-strip').addEventListener('click', dismissSafetyStrip);
  $('positions-body').addEventListener('click', onSymbolCellClick);
  $('orders-body').addEventListener('click', onSymbolCellClick);
  $('orders-body').addEventListener('click', onOrderRowClick);
  followOrdersView();

  $('config-form').addEventListener('submit', saveConfig);
  $('cfg-cancel').addEventListener('click', closeConfig);
  $('cfg-broker').addEventListener('change', onBrokerPicked);
  $('cfg-pass-toggle').addEventListener('click', togglePassword);

  document.addEventListener('keydown', onKeyDown);
  wireRiskBar();

  window.listen('connection-status', (e) => {
    onConnectionStatus(e && e.payload);
    if (e && e.payload && e.payload.connected) loadBrackets();
  });
  window.listen('brackets', (e) => onBrackets(e && e.payload));
  window.listen('state-update', (e) => onStateUpdate(e && e.payload));
  window.listen('hotkeys-updated', () => loadHotkeys());
  window.listen('short-locate-update', (e) => onLocateUpdate(e && e.payload));
  window.listen('short-locate-destinations', (e) => takeLocateDestinations(e && e.payload));
  window.listen('depth-update', (e) => onDepthUpdate(e && e.payload));
  window.listen('time-and-sales', (e) => onTimeAndSales(e && e.payload));
  window.listen('risk-update', (e) => onRiskUpdate(e && e.payload));
  window.listen('market-data-error', (e) => onMarketDataError(e && e.payload));
  window.listen('order-alert', (e) => onOrderAlert(e && e.payload));
}

// The brackets kept natively (also across a restart): asked for once a
// session starts; every change comes as the "brackets" event.
function loadBrackets() {
  actions
    .getBrackets()
    .then(onBrackets)
    .catch(() => {});
}

// Choosing a position or order row = clicking its symbol: the symbol goes into
// the order bar and is looked up as if typed, so the panes follow it.
function onSymbolCellClick(e) {
  const cell = e.target instanceof Element ? e.target.closest('td.sym') : null;
  if (!cell || !state.connection.connected) return;
  const symbol = cell.textContent.trim();
  if (symbol === '' || symbol === '?') return;
  $('ob-symbol').value = symbol;
  lookupSymbol(symbol);
}

async function init() {
  await loadHotkeys();
  try {
    const cfg = await loadConfig();
    markUnconfigured(cfg);
    if (cfg && cfg.theme) applyTheme(cfg.theme);
  } catch (e) {
    console.error('Failed to load theme:', errText(e));
  }
  showHotkeySplash();
  loadRisk();
  try {
    const st = await actions.getState();
    if (st && st.connected && st.state) {
      onConnectionStatus({ connected: true, status: 'Connected' });
      applyState(st.state);
      loadLocateDestinations();
      loadBrackets();
    }
  } catch (e) {
    console.error('init failed:', errText(e));
  }
}

function start() {
  wire();
  renderLocateHistory();
  actions
    .getVersion()
    .then((v) => {
      $('version-badge').textContent = 'v' + textOf(v);
    })
    .catch(() => {});
  init();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
