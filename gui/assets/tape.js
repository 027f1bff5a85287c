// The tape (time and sales) of the followed symbol, newest first, drawn from
// the store's ring of kept prints: the newest ones that pass the size filter.
// A row keeps its print while it is shown: a new print takes the row of the
// one that dropped off the bottom, gets its texts written there, and goes on
// top; no other row is written, and no row is ever made again (a pool).

import { $, isNum, timeOfDay, el, setText, setClass, takeStopPrice } from './page.js';
import { state, subscribe, TAPE_KEPT } from './store.js';
import { priceText } from './ladder.js';
import { PRICE_PACE_MS } from './scheduler.js';

export const TAPE_ROWS = 60; // rows in the table: more than a tall pane shows, few enough to redraw cheaply

let minSize = 0;
const shownRows = new Map(); // print number → its row
const free = []; // rows out of the table, for the next prints

function drawHead() {
  setText($('tape-symbol'), state.market.symbol || '');
  if (state.market.count === 0) drawTape();
}

subscribe('tape-head', ['market'], drawHead);
subscribe('tape', ['prints', 'tapeFilter'], () => drawTape(), PRICE_PACE_MS);

export function onTapeFilter() {
  const v = Number($('tape-min').value);
  minSize = Number.isFinite(v) && v > 0 ? v : 0;
  drawTape();
}

function newRow() {
  const tr = document.createElement('tr');
  tr.cells_ = [el('td', 'time'), el('td', 'num'), el('td', 'num'), el('td', 'exch')];
  tr.append(...tr.cells_);
  // Shift+click: the print's price becomes the order bar's stop (a plain click does nothing).
  tr.addEventListener('click', (e) => {
    if (e.shiftKey && tr.price_ !== undefined) takeStopPrice(tr.price_);
  });
  return tr;
}

function writeRow(tr, p) {
  const [time, price, size, exch] = tr.cells_;
  setClass(tr, 'print ' + p.cls);
  setText(time, isNum(p.timeMs) ? timeOfDay(new Date(p.timeMs)) : '--');
  tr.price_ = priceText(p.price);
  setText(price, tr.price_);
  setText(size, String(p.size));
  setText(exch, p.exchange);
}

function drawTape() {
  const m = state.market;
  const body = $('tape-body');
  const shown = [];
  for (let i = 1; i <= m.count && shown.length < TAPE_ROWS; i++) {
    const p = m.ring[(m.next - i + TAPE_KEPT) % TAPE_KEPT];
    if (p.size >= minSize) shown.push(p);
  }
  const keep = new Set(shown.map((p) => p.seq));
  for (const [seq, tr] of shownRows) {
    if (keep.has(seq)) continue;
    tr.remove();
    shownRows.delete(seq);
    free.push(tr);
  }
  shown.forEach((p, i) => {
    let tr = shownRows.get(p.seq);
    if (tr === undefined) {
      tr = free.pop() || newRow();
      writeRow(tr, p);
      shownRows.set(p.seq, tr);
    }
    const at = body.rows[i];
    if (at !== tr) body.insertBefore(tr, at || null);
  });
}

export { keptPrints, TAPE_KEPT } from './store.js';
