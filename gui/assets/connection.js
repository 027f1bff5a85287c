// The toolbar (connection button, status dot and text, account chooser and
// account description) and the footer's update time: views of the connection
// and account slices, and the controls that connect, disconnect, refresh and
// switch accounts.

import { state, subscribe } from './store.js';
import * as actions from './actions.js';
import {
  switchStarted, switchFailed, forgetOrders, takeConfig, takeLocateDestinations,
} from './intake.js';
import { ELLIPSIS, SEP, $, errText, show, setText, setStatus, setObStatus, timeOfDay } from './page.js';

let accountIdsKey = null;
let drawnConnection = null; // what the toolbar last drew of the connection

export function brokerLabel() {
  const type = state.settings.brokerType;
  if (type === 'dxtrade') return 'dxTrade';
  if (type === 'ibkr') return 'IBKR';
  return String(type);
}

function drawToolbar() {
  const c = state.connection;
  const key = c.connected + '|' + c.status + '|' + c.epoch;
  if (key === drawnConnection) {
    // A switch that has ended: the label again. It may have started and ended
    // between two frames, so what was drawn of it is not asked.
    if (c.switching === false && c.connected && $('status-text').textContent === 'Switching' + ELLIPSIS) {
      setStatus(brokerLabel());
    }
    return;
  }
  drawnConnection = key;
  const on = c.connected;
  const dot = $('status-dot');
  dot.classList.toggle('connected', on);
  dot.classList.toggle('disconnected', !on);
  const btn = $('connect-btn');
  btn.textContent = on ? 'Disconnect' : 'Connect';
  btn.classList.toggle('connected', on);
  btn.disabled = false;
  show($('order-bar'), on);
  show($('account-select'), on);
  if (on) {
    setStatus(brokerLabel());
    return;
  }
  setObStatus('');
  // A session that ended by itself says why, instead of a plain "Disconnected".
  setStatus(c.status !== '' ? c.status : 'Disconnected');
}

function paperOrLive(account) {
  return account.paperMoney === true ? 'Paper' : 'Live';
}

function drawAccount() {
  const { current, list } = state.account;
  const select = $('account-select');
  if (!state.connection.connected) {
    select.replaceChildren();
    accountIdsKey = null;
    setText($('account-desc'), '');
    return;
  }
  if (current) {
    const parts = [];
    if (current.accountCode) parts.push(current.accountCode);
    parts.push(paperOrLive(current));
    if (Array.isArray(current.tradeAssetTypes) && current.tradeAssetTypes.length > 0) parts.push(current.tradeAssetTypes.join('/'));
    if (current.currency) parts.push(current.currency);
    setText($('account-desc'), parts.join(SEP));
  }
  if (list === null) return;
  const key = list.map((a) => a.id).join(',');
  if (key !== accountIdsKey) {
    accountIdsKey = key;
    select.replaceChildren(
      ...list.map((a) => {
        const opt = document.createElement('option');
        opt.value = a.id == null ? '' : String(a.id);
        opt.textContent = [a.id, a.accountCode, paperOrLive(a)].filter((s) => s !== undefined && s !== null && s !== '').join(SEP);
        return opt;
      }),
    );
  }
  const id = current ? current.id : undefined;
  if (id !== undefined && id !== null && select.value !== String(id)) select.value = String(id);
}

function drawFooter() {
  const at = state.connection.updatedAt;
  setText($('last-update'), at === null ? '--' : 'Updated: ' + timeOfDay(new Date(at)));
}

subscribe('toolbar', ['connection'], drawToolbar);
subscribe('account', ['account', 'connection'], drawAccount);
subscribe('footer', ['footer'], drawFooter);

// ---------------------------------------------------------------------------
// Controls
// ---------------------------------------------------------------------------

export async function loadConfig() {
  const cfg = await actions.getConfig();
  takeConfig(cfg);
  return cfg;
}

export async function doConnect() {
  const btn = $('connect-btn');
  if (btn.disabled) return; // one attempt at a time
  btn.disabled = true;
  try {
    await loadConfig();
  } catch (e) {
    setStatus('Error: ' + errText(e));
    btn.disabled = false;
    return;
  }
  setStatus('Connecting to ' + brokerLabel() + ELLIPSIS);
  try {
    await actions.connect();
  } catch (e) {
    setStatus('Error: ' + errText(e));
    btn.disabled = false;
    return;
  }
  loadLocateDestinations();
}

export function loadLocateDestinations() {
  actions
    .getLocateDestinations()
    .then((list) => {
      if (Array.isArray(list) && list.length > 0) takeLocateDestinations(list);
    })
    .catch(() => {});
}

export async function doDisconnect() {
  const btn = $('connect-btn');
  if (btn.disabled) return;
  btn.disabled = true;
  forgetOrders();
  try {
    await actions.disconnect();
  } catch (e) {
    setStatus('Error: ' + errText(e));
  }
  btn.disabled = false;
}

export async function doRefresh() {
  setStatus('Refreshing' + ELLIPSIS);
  try {
    await actions.refresh();
    setStatus('Refreshed');
  } catch (e) {
    setStatus('Refresh error: ' + errText(e));
  }
}

export async function onAccountChosen() {
  const accountId = $('account-select').value;
  switchStarted(accountId);
  setStatus('Switching' + ELLIPSIS);
  try {
    await actions.switchAccount(accountId);
  } catch (e) {
    switchFailed();
    setStatus('Switch failed: ' + errText(e));
  }
}
