// The configuration dialog and the colour themes.

import { $, errText, show, setStatus, setObStatus, textOf } from './page.js';
import { state, subscribe } from './store.js';
import * as actions from './actions.js';
import { takeConfig, takeBrokerChoice } from './intake.js';

const THEMES = [
  ['default', 'Default'],
  ['terminal', 'Terminal Green'],
  ['cyberpunk', 'Neon Cyberpunk'],
  ['blood', 'Blood Red'],
  ['metal', 'Metal'],
];
let themeIndex = 0;
let modalOpen = false;

export function configOpen() {
  return modalOpen;
}

// The broker choice follows the configuration last read, or the trader's pick.
subscribe('broker-choice', ['settings'], () => {
  $('cfg-broker').value = state.settings.brokerType;
  updateBrokerGroups();
});

export function onBrokerPicked() {
  takeBrokerChoice($('cfg-broker').value);
  updateBrokerGroups();
}

export function updateBrokerGroups() {
  const dx = $('cfg-broker').value === 'dxtrade';
  show($('cfg-dxtrade-group'), dx);
  show($('cfg-ibkr-group'), !dx);
}

export async function openConfig() {
  try {
    const cfg = (await actions.getConfig()) || {};
    takeConfig(cfg);
    $('cfg-broker').value = state.settings.brokerType;
    updateBrokerGroups();
    $('cfg-url').value = textOf(cfg.base_url);
    $('cfg-user').value = textOf(cfg.username);
    $('cfg-pass').value = textOf(cfg.password);
    $('cfg-gateway').value = textOf(cfg.gateway_address);
    $('cfg-client-id').value = textOf(cfg.client_id);
    $('cfg-account').value = textOf(cfg.account_id);
    $('cfg-allow-live').checked = cfg.allow_live === true;
    const risk = cfg.risk && typeof cfg.risk === 'object' ? cfg.risk : {};
    for (const [id, key] of RISK_FIELDS) $(id).value = textOf(risk[key]);
    const entry = cfg.risk_entry && typeof cfg.risk_entry === 'object' ? cfg.risk_entry : {};
    for (const [id, key] of RISK_ENTRY_FIELDS) $(id).value = textOf(entry[key]);
    $('cfg-re-require-stop').checked = entry.require_stop === true;
  } catch (e) {
    console.error('Failed to load config:', errText(e));
  }
  show($('config-modal'), true);
  modalOpen = true;
  // The URL field is hidden for Interactive Brokers; start at its first field then.
  ($('cfg-broker').value === 'dxtrade' ? $('cfg-url') : $('cfg-gateway')).focus();
}

export function closeConfig() {
  show($('config-modal'), false);
  modalOpen = false;
}

// The [risk] keys and their fields; an empty field is no limit.
const RISK_FIELDS = [
  ['cfg-risk-loss', 'max_daily_loss'],
  ['cfg-risk-trades', 'max_trades_per_day'],
  ['cfg-risk-shares', 'max_order_shares'],
  ['cfg-risk-notional', 'max_order_notional'],
  ['cfg-risk-position', 'max_position_shares'],
];

// The limits typed in, or the text of the first that is not a number above 0.
export function readRiskLimits() {
  const out = {};
  for (const [id, key] of RISK_FIELDS) {
    const text = $(id).value.trim();
    if (text === '') {
      out[key] = null;
      continue;
    }
    const n = Number(text);
    if (!Number.isFinite(n) || n <= 0 || (key === 'max_trades_per_day' && !Number.isInteger(n))) {
      return { error: 'Daily limits: ' + text + ' is not a ' + (key === 'max_trades_per_day' ? 'whole ' : '') + 'number above 0' };
    }
    out[key] = n;
  }
  return { limits: out };
}

// The [risk_entry] keys and their fields; an empty field is none.
const RISK_ENTRY_FIELDS = [
  ['cfg-re-risk', 'risk_per_trade'],
  ['cfg-re-offset', 'stop_offset'],
  ['cfg-re-offset-pct', 'stop_offset_percent'],
  ['cfg-re-target', 'target_r'],
  ['cfg-re-shares', 'max_shares'],
  ['cfg-re-notional', 'max_notional'],
];

// The risk-entry settings typed in, or the text of the first that is wrong.
export function readRiskEntry() {
  const out = { require_stop: $('cfg-re-require-stop').checked };
  for (const [id, key] of RISK_ENTRY_FIELDS) {
    const text = $(id).value.trim();
    if (text === '') {
      out[key] = null;
      continue;
    }
    const n = Number(text);
    if (!Number.isFinite(n) || n <= 0) return { error: 'Risk-sized entries: ' + text + ' is not a number above 0' };
    out[key] = n;
  }
  if (out.stop_offset !== null && out.stop_offset_percent !== null) {
    return { error: 'Risk-sized entries: set the stop offset in $ or in %, not both' };
  }
  if (out.stop_offset_percent !== null && out.stop_offset_percent >= 100) {
    return { error: 'Risk-sized entries: the stop offset must be below 100 %' };
  }
  return { entry: out };
}

export function readClientId() {
  const text = $('cfg-client-id').value.trim();
  if (text === '') return null;
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? null : n;
}

export async function saveConfig(e) {
  e.preventDefault();
  const save = $('cfg-save');
  if (save.disabled) return;
  const config = {
    broker_type: $('cfg-broker').value,
    base_url: $('cfg-url').value.trim(),
    username: $('cfg-user').value.trim(),
    password: $('cfg-pass').value,
    gateway_address: $('cfg-gateway').value.trim(),
    client_id: readClientId(),
    account_id: $('cfg-account').value.trim(),
    allow_live: $('cfg-allow-live').checked,
  };
  const risk = readRiskLimits();
  if (risk.error) return setStatus('Save failed: ' + risk.error);
  config.risk = risk.limits;
  const entry = readRiskEntry();
  if (entry.error) return setStatus('Save failed: ' + entry.error);
  config.risk_entry = entry.entry;
  save.disabled = true;
  try {
    await actions.saveConfig(config);
    markUnconfigured(config);
    setStatus('Config saved');
    closeConfig();
  } catch (err) {
    setStatus('Save failed: ' + errText(err));
  }
  save.disabled = false;
}

// With nothing to connect to (no configuration file, or a DXtrade one without a
// server) the empty positions table says how to get started.
export function markUnconfigured(cfg) {
  const usable = !!cfg && (cfg.broker_type === 'ibkr' || textOf(cfg.base_url).trim() !== '');
  document.body.classList.toggle('unconfigured', !usable);
}

export function togglePassword() {
  const pass = $('cfg-pass');
  pass.type = pass.type === 'password' ? 'text' : 'password';
}

export function applyTheme(name) {
  const root = document.documentElement;
  if (!name || name === 'default') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', String(name));
  const i = THEMES.findIndex((t) => t[0] === name);
  themeIndex = i < 0 ? 0 : i;
}

export function cycleTheme() {
  themeIndex = (themeIndex + 1) % THEMES.length;
  const [name, label] = THEMES[themeIndex];
  applyTheme(name);
  actions.saveTheme(name).catch((e) => console.error('Failed to save theme:', errText(e)));
  setObStatus('Theme: ' + label);
}

