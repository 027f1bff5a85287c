// The short locator pane: destinations, requests, the offer with its
// countdown, and this connection's locate history, drawn from the store's
// locate records in the order they came in.

import { $, errText, isNum, parseTime, el, show } from './page.js';
import { state, subscribe } from './store.js';
import * as actions from './actions.js';

const LOCATE_DONE_STATUSES = new Set(['ACCEPTED', 'DECLINED', 'EXPIRED', 'FAILED']);

let locatePaneOpen = false;
let activeLocate = null;
let locateCountdownTimer = null;
let seen = 0; // the last locate log entry taken
let wasConnected = false;
// Offers (id and expiry) that already ran out and were declined automatically.
// The state keeps such a request as QUOTED until the desk reports otherwise, so
// every later state update would otherwise show it again and decline it again.
const spentOffers = new Set();

let shownOffer = null; // JSON of the record the quote box shows
let drawnHistory = null; // JSON of the history as last drawn

subscribe('locate-destinations', ['destinations'], () => updateLocateDestinations(state.locates.destinations));
subscribe('locate', ['locates', 'connection'], drawLocates);

function drawLocates() {
  const connected = state.connection.connected;
  if (!connected && wasConnected) resetLocate();
  wasConnected = connected;
  let fromEvent = false;
  for (const { n, rec, event } of state.locates.log) {
    if (n <= seen) continue;
    seen = n;
    if (event) {
      fromEvent = true;
      if (isLiveOffer(rec)) {
        activeLocate = rec;
        showQuote(rec);
      } else if (activeLocate && activeLocate.id === rec.id) {
        activeLocate = null;
        hideQuote();
      }
    } else if (isLiveOffer(rec)) {
      activeLocate = rec;
      // Every state repeats a standing offer; its countdown keeps running.
      if (JSON.stringify(rec) !== shownOffer || $('locate-quote').classList.contains('hidden')) showQuote(rec);
    }
  }
  if (JSON.stringify(state.locates.records) !== drawnHistory) renderLocateHistory();
  if (fromEvent && !locatePaneOpen && !$('locate-toggle').classList.contains('hidden')) setLocatePaneOpen(true);
}

export function setLocatePaneOpen(open) {
  locatePaneOpen = open;
  show($('locate-pane'), open);
  $('locate-toggle').classList.toggle('active', open);
  if (open) $('loc-symbol').focus();
}

export function toggleLocatePane() {
  setLocatePaneOpen(!locatePaneOpen);
}

export function destinationLabel(code) {
  let label = code.replace(/_/g, ' ');
  if (label.endsWith('SHORT LOCATE')) label = label.slice(0, -'SHORT LOCATE'.length);
  return label.trim();
}

function updateLocateDestinations(list) {
  $('loc-dest').replaceChildren(
    ...list.map((code) => {
      const opt = document.createElement('option');
      opt.value = code;
      opt.textContent = destinationLabel(code);
      return opt;
    }),
  );
  show($('locate-toggle'), list.length > 0);
}

export async function requestLocate() {
  const symbol = $('loc-symbol').value.trim().toUpperCase();
  const quantity = parseInt($('loc-qty').value, 10);
  const destination = $('loc-dest').value;
  const status = $('loc-status');
  if (!symbol) {
    status.textContent = 'Enter symbol';
    return;
  }
  if (Number.isNaN(quantity) || quantity <= 0) {
    status.textContent = 'Enter quantity';
    return;
  }
  if (!destination) {
    status.textContent = 'No destination';
    return;
  }
  const submit = $('loc-submit');
  submit.disabled = true;
  status.textContent = 'Requesting...';
  try {
    await actions.requestLocate(symbol, quantity, destination);
    status.textContent = 'Locate requested for ' + symbol;
  } catch (e) {
    status.textContent = 'Error: ' + errText(e);
  }
  submit.disabled = false;
}

export async function answerLocate(accept) {
  const rec = activeLocate;
  if (!rec) return;
  const btn = $(accept ? 'lq-accept' : 'lq-decline');
  btn.disabled = true;
  try {
    await actions.answerLocate(String(rec.id), accept);
    $('loc-status').textContent = (accept ? 'Accepted ' : 'Declined ') + rec.symbol;
  } catch (e) {
    $('loc-status').textContent = (accept ? 'Accept error: ' : 'Decline error: ') + errText(e);
  }
  btn.disabled = false;
}

export function offerKey(rec) {
  return String(rec.id) + '\u0000' + String(rec.quote && rec.quote.expiresAt);
}

export function isLiveOffer(rec) {
  return rec.status === 'QUOTED' && !!rec.quote && typeof rec.quote === 'object' && !spentOffers.has(offerKey(rec));
}

export function fmtGrouped(v) {
  return isNum(v) ? v.toLocaleString() : '--';
}

export function showQuote(rec) {
  const q = rec.quote;
  show($('locate-quote'), true);
  $('lq-symbol').textContent = rec.symbol == null ? '' : rec.symbol;
  $('lq-avail').textContent = fmtGrouped(q.availableQuantity);
  $('lq-rate').textContent = isNum(q.ratePerShare) ? '$' + q.ratePerShare.toFixed(4) : '--';
  $('lq-total').textContent = isNum(q.totalCost) ? '$' + q.totalCost.toFixed(2) : '--';
  startCountdown(q.expiresAt);
  shownOffer = JSON.stringify(rec);
}

export function hideQuote() {
  shownOffer = null;
  stopCountdown();
  show($('locate-quote'), false);
}

export function stopCountdown() {
  if (locateCountdownTimer !== null) clearInterval(locateCountdownTimer);
  locateCountdownTimer = null;
}

export function startCountdown(expiresAt) {
  stopCountdown();
  const field = $('lq-countdown');
  field.classList.remove('warning', 'urgent');
  const expires = parseTime(expiresAt);
  if (!expires) {
    field.textContent = '--'; // no usable expiry: nothing to count down
    return;
  }
  let running = true;
  const tick = () => {
    const remaining = Math.max(0, Math.ceil((expires.getTime() - Date.now()) / 1000));
    field.classList.remove('warning', 'urgent');
    if (remaining === 0) {
      field.textContent = 'Expired';
      field.classList.add('urgent');
      running = false;
      stopCountdown();
      if (activeLocate) {
        const rec = activeLocate;
        const key = offerKey(rec);
        if (!spentOffers.has(key)) {
          spentOffers.add(key);
          actions.answerLocate(String(rec.id), false).catch(() => {});
        }
        activeLocate = null;
        hideQuote();
      }
      return;
    }
    field.textContent = remaining + 's';
    if (remaining <= 10) field.classList.add('urgent');
    else if (remaining <= 30) field.classList.add('warning');
  };
  tick();
  if (running) locateCountdownTimer = setInterval(tick, 1000);
}

export function locateStatusClass(status) {
  if (status === 'ACCEPTED') return 'positive';
  if (status === 'DECLINED' || status === 'FAILED' || status === 'EXPIRED') return 'negative';
  if (status === 'QUOTED') return 'accent';
  return '';
}

export function renderLocateHistory() {
  const locateHistory = state.locates.records;
  drawnHistory = JSON.stringify(locateHistory);
  const body = $('locate-body');
  if (locateHistory.length === 0) {
    body.replaceChildren();
    show($('locate-empty'), true);
    return;
  }
  show($('locate-empty'), false);
  const rows = locateHistory.map((r) => {
    const tr = document.createElement('tr');
    if (LOCATE_DONE_STATUSES.has(r.status)) tr.className = 'final';
    const rate = r.quote && isNum(r.quote.ratePerShare) ? '$' + r.quote.ratePerShare.toFixed(4) : '--';
    const created = parseTime(r.createdAt);
    tr.append(
      el('td', 'sym', r.symbol || '?'),
      el('td', 'num', (isNum(r.requestedQuantity) ? r.requestedQuantity : 0).toLocaleString()),
      el('td', 'num', rate),
      el('td', locateStatusClass(r.status), r.status || '?'),
      el('td', 'time', created ? created.toLocaleTimeString(undefined, { timeStyle: 'short' }) : '--'),
    );
    return tr;
  });
  body.replaceChildren(...rows);
}

function resetLocate() {
  activeLocate = null;
  spentOffers.clear();
  hideQuote();
  renderLocateHistory();
  show($('locate-toggle'), false);
  if (locatePaneOpen) setLocatePaneOpen(false);
}

