// The risk bar: the day's P&L against the daily loss limit and the trades
// used against the daily trade cap, warning at 75 % and 90 %; the day's lock
// and what its flatten did; and the kill switch ("Lock for today"), which
// asks once more before it locks and flattens everything.

import { $, errText, show, setObStatus } from './page.js';
import { state, subscribe } from './store.js';
import * as actions from './actions.js';
import { onRiskUpdate, riskTripShown } from './intake.js';
import { flattenSummary } from './safety.js';

export const WARN_AT = 0.75;
export const DANGER_AT = 0.9;
const CONFIRM_MS = 5000;

let confirmTimer = null;

// "−$1,234.50" / "$12.00", as the native side writes money.
export function moneyText(v) {
  const abs = Math.abs(v).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return (v < 0 ? '\u2212$' : '$') + abs;
}

// 'danger' from 90 % of the limit used, 'warn' from 75 %, else ''.
export function level(used, limit) {
  if (typeof limit !== 'number' || !(limit > 0)) return '';
  const share = used / limit;
  if (share >= DANGER_AT) return 'danger';
  if (share >= WARN_AT) return 'warn';
  return '';
}

function setLevel(el, base, lvl) {
  el.className = [base, lvl].filter((c) => c !== '').join(' ');
}

function draw() {
  const f = state.risk.figures || {};
  const limits = f.limits && typeof f.limits === 'object' ? f.limits : {};
  const anyLimit = Object.values(limits).some((v) => typeof v === 'number');
  // The kill switch is there whenever a session is; the figures when there
  // is a limit to hold them against.
  const visible = state.connection.connected || f.locked === true;
  show($('risk-bar'), visible);
  if (!visible) return;
  for (const item of document.querySelectorAll('#risk-bar .risk-item')) show(item, anyLimit);

  const pnl = typeof f.dayPnl === 'number' ? f.dayPnl : 0;
  const loss = limits.max_daily_loss;
  $('risk-pnl').textContent = moneyText(pnl) + (typeof loss === 'number' ? ' / ' + moneyText(-loss) : '');
  setLevel($('risk-pnl'), pnl >= 0 ? 'positive' : 'negative', level(Math.max(0, -pnl), loss));

  const trades = typeof f.trades === 'number' ? f.trades : 0;
  const cap = limits.max_trades_per_day;
  $('risk-trades').textContent = String(trades) + (typeof cap === 'number' ? ' / ' + String(cap) : '');
  setLevel($('risk-trades'), '', level(trades, cap));

  let lockText = f.locked === true && typeof f.lockText === 'string' ? f.lockText : '';
  const trip = f.trip && typeof f.trip === 'object' ? f.trip : null;
  if (trip && typeof trip.seq === 'number' && trip.report && trip.report.flatten) {
    const flat = trip.report.flatten;
    const text = typeof flat.error === 'string' ? 'Flatten failed: ' + flat.error : flattenSummary(flat).text;
    if (trip.seq !== state.risk.tripSeen) {
      riskTripShown(trip.seq);
      setObStatus(text);
    }
    if (lockText !== '') lockText += ' \u2014 ' + text;
  }
  $('risk-lock').textContent = lockText;
  $('risk-bar').classList.toggle('locked', f.locked === true);
  show($('risk-kill'), f.locked !== true && $('risk-confirm').classList.contains('hidden'));
}

subscribe('riskbar', ['risk', 'connection'], draw);

function endConfirm() {
  if (confirmTimer !== null) clearTimeout(confirmTimer);
  confirmTimer = null;
  show($('risk-confirm'), false);
  draw();
}

export function askKillSwitch() {
  show($('risk-kill'), false);
  show($('risk-confirm'), true);
  confirmTimer = setTimeout(endConfirm, CONFIRM_MS);
  $('risk-kill-no').focus();
}

export async function confirmKillSwitch() {
  endConfirm();
  setObStatus('Locking trading for today...');
  try {
    const answer = await actions.lockTradingToday();
    const a = typeof answer === 'string' ? JSON.parse(answer) : answer;
    const flat = a && a.flatten && typeof a.flatten === 'object' ? a.flatten : null;
    setObStatus(flat ? flattenSummary(flat).text : 'Trading locked until 04:00 ET');
  } catch (e) {
    setObStatus('Lock failed: ' + errText(e));
  }
  loadRisk();
}

export async function loadRisk() {
  try {
    onRiskUpdate(await actions.getRisk());
  } catch (e) {
    console.error('get_risk failed:', errText(e));
  }
}

export function wireRiskBar() {
  $('risk-kill').addEventListener('click', askKillSwitch);
  $('risk-kill-yes').addEventListener('click', confirmKillSwitch);
  $('risk-kill-no').addEventListener('click', endConfirm);
}
