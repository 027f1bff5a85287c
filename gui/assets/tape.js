// The tape (time and sales) of the followed symbol, newest first. Every print
// is kept in a fixed ring; the table shows only a window of the newest ones
// that pass the size filter, so a busy symbol never grows the document.

import { $, isNum, timeOfDay, el, setText, setClass } from './page.js';
import { onRender, requestRender, cancelRender, syncRows } from './scheduler.js';
import { priceText, MARKET_PACE_MS } from './ladder.js';

export const TAPE_KEPT = 5000;
export const TAPE_ROWS = 60; // rows in the table: more than a tall pane shows, few enough to redraw cheaply

const ring = new Array(TAPE_KEPT);
let count = 0; // prints in the ring
let next = 0; // slot of the next print
let seq = 0; // numbers every print taken in, for row identity
let minSize = 0;

onRender('tape', () => drawTape(), MARKET_PACE_MS);

// Where the print traded against the quote of its moment.
export function printClass(price, bid, ask) {
  if (isNum(ask) && price >= ask) return 'at-ask';
  if (isNum(bid) && price <= bid) return 'at-bid';
  if (isNum(bid) && isNum(ask)) return 'between';
  return 'no-quote';
}

export function takePrints(prints, symbol) {
  let taken = false;
  for (const p of prints) {
    if (!p || p.symbol !== symbol || !isNum(p.price)) continue;
    ring[next] = {
      seq: ++seq,
      timeMs: p.timeMs,
      price: p.price,
      size: isNum(p.size) ? p.size : 0,
      exchange: typeof p.exchange === 'string' ? p.exchange : '',
      cls: printClass(p.price, p.bid, p.ask),
    };
    next = (next + 1) % TAPE_KEPT;
    if (count < TAPE_KEPT) count++;
    taken = true;
  }
  if (taken) requestRender('tape');
}

export function clearTape(symbol) {
  ring.fill(undefined);
  count = 0;
  next = 0;
  cancelRender('tape');
  setText($('tape-symbol'), symbol || '');
  drawTape();
}

// The kept prints, newest first (for inspection; the table reads the ring directly).
export function keptPrints() {
  const out = [];
  for (let i = 1; i <= count; i++) out.push(ring[(next - i + TAPE_KEPT) % TAPE_KEPT]);
  return out;
}

export function onTapeFilter() {
  const v = Number($('tape-min').value);
  minSize = Number.isFinite(v) && v > 0 ? v : 0;
  requestRender('tape');
}

function newPrintRow() {
  const tr = document.createElement('tr');
  tr.cells_ = [el('td', 'time'), el('td', 'num'), el('td', 'num'), el('td', 'exch')];
  tr.append(...tr.cells_);
  return tr;
}

function updatePrintRow(tr, p) {
  const [time, price, size, exch] = tr.cells_;
  setClass(tr, 'print ' + p.cls);
  setText(time, isNum(p.timeMs) ? timeOfDay(new Date(p.timeMs)) : '--');
  setText(price, priceText(p.price));
  setText(size, String(p.size));
  setText(exch, p.exchange);
}

function drawTape() {
  const shown = [];
  for (let i = 1; i <= count && shown.length < TAPE_ROWS; i++) {
    const p = ring[(next - i + TAPE_KEPT) % TAPE_KEPT];
    if (p.size >= minSize) shown.push(p);
  }
  syncRows($('tape-body'), shown, (p) => String(p.seq), newPrintRow, updatePrintRow);
}
