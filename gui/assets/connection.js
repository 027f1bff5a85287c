// The toolbar: connection button, status dot and text, account chooser and
// account description; connecting, disconnecting, refreshing and switching.

import { page, ELLIPSIS, SEP, $, call, errText, show, setText, setStatus, setObStatus } from './page.js';
import { requestRender } from './scheduler.js';
import { renderMetrics, renderPositions, clearOrdersTable } from './tables.js';
import { dropPendingState } from './intake.js';
import { resetLocate, updateLocateDestinations } from './locate.js';
import { updateBrokerGroups } from './dialog.js';

let accountIdsKey = null;

function brokerLabelFor(type) {
  if (type === 'dxtrade') return 'dxTrade';
  if (type === 'ibkr') return 'IBKR';
  return String(type);
}

export function setBrokerSelection(type) {
  page.brokerType = type;
  $('cfg-broker').value = type;
  updateBrokerGroups();
}

function brokerLabel() {
  page.currentBrokerLabel = brokerLabelFor(page.brokerType);
  return page.currentBrokerLabel;
}

export function setConnectedLook(on) {
  page.connected = on;
  const dot = $('status-dot');
  dot.classList.toggle('connected', on);
  dot.classList.toggle('disconnected', !on);
  if (on) {
    setStatus(brokerLabel());
  } else {
    page.currentBrokerLabel = 'Disconnected';
    setStatus('Disconnected');
  }
  const btn = $('connect-btn');
  btn.textContent = on ? 'Disconnect' : 'Connect';
  btn.classList.toggle('connected', on);
  show($('order-bar'), on);
  show($('account-select'), on);
}

export function onConnectionStatus(payload) {
  const on = !!(payload && payload.connected);
  setConnectedLook(on);
  $('connect-btn').disabled = false;
  if (on) return;

  dropPendingState();
  setObStatus('');
  $('account-select').replaceChildren();
  accountIdsKey = null;
  setText($('account-desc'), '');
  renderMetrics(null);
  renderPositions([]);
  clearOrdersTable();
  resetLocate();
  $('last-update').textContent = '--';
  // A session that ended by itself says why, instead of a plain "Disconnected".
  const why = payload && typeof payload.status === 'string' ? payload.status : '';
  if (why !== '' && why !== 'Disconnected') setStatus(why);
}

export async function doConnect() {
  const btn = $('connect-btn');
  if (btn.disabled) return; // one attempt at a time
  btn.disabled = true;
  try {
    const cfg = await call('get_config');
    setBrokerSelection((cfg && cfg.broker_type) || 'dxtrade');
  } catch (e) {
    setStatus('Error: ' + errText(e));
    btn.disabled = false;
    return;
  }
  setStatus('Connecting to ' + brokerLabel() + ELLIPSIS);
  try {
    await call('connect');
  } catch (e) {
    setStatus('Error: ' + errText(e));
    btn.disabled = false;
    return;
  }
  loadLocateDestinations();
}

export function loadLocateDestinations() {
  call('get_short_locate_destinations')
    .then((list) => {
      if (Array.isArray(list) && list.length > 0) updateLocateDestinations(list);
    })
    .catch(() => {});
}

export async function doDisconnect() {
  const btn = $('connect-btn');
  if (btn.disabled) return;
  btn.disabled = true;
  page.sessionOrders.clear();
  try {
    await call('disconnect');
  } catch (e) {
    setStatus('Error: ' + errText(e));
  }
  btn.disabled = false;
}

export async function doRefresh() {
  setStatus('Refreshing' + ELLIPSIS);
  try {
    await call('refresh');
    setStatus('Refreshed');
  } catch (e) {
    setStatus('Refresh error: ' + errText(e));
  }
}

function paperOrLive(account) {
  return account.paperMoney === true ? 'Paper' : 'Live';
}

export function renderAccountDesc(acc) {
  const parts = [];
  if (acc.accountCode) parts.push(acc.accountCode);
  parts.push(paperOrLive(acc));
  if (Array.isArray(acc.tradeAssetTypes) && acc.tradeAssetTypes.length > 0) parts.push(acc.tradeAssetTypes.join('/'));
  if (acc.currency) parts.push(acc.currency);
  setText($('account-desc'), parts.join(SEP));
}

export function renderAccountChooser(accounts, current) {
  const select = $('account-select');
  const key = accounts.map((a) => a.id).join(',');
  if (key !== accountIdsKey) {
    accountIdsKey = key;
    select.replaceChildren(
      ...accounts.map((a) => {
        const opt = document.createElement('option');
        opt.value = a.id == null ? '' : String(a.id);
        opt.textContent = [a.id, a.accountCode, paperOrLive(a)].filter((s) => s !== undefined && s !== null && s !== '').join(SEP);
        return opt;
      }),
    );
  }
  if (current !== undefined && current !== null && select.value !== String(current)) select.value = String(current);
}

export async function onAccountChosen() {
  const accountId = $('account-select').value;
  page.sessionOrders.clear();
  requestRender('orders');
  setStatus('Switching' + ELLIPSIS);
  try {
    await call('switch_account', { accountId });
  } catch (e) {
    setStatus('Switch failed: ' + errText(e));
  }
}
