// The tape (time and sales) of the followed symbol, newest first, drawn from
// the store's ring of kept prints: the newest ones that pass the size filter.
// The rows are a fixed pool: a new print changes the texts of the rows and
// moves none of them, and a row is added or taken away only at the bottom.

import { $, isNum, timeOfDay, el, setText, setClass } from './page.js';
import { state, subscribe, TAPE_KEPT } from './store.js';
import { priceText, MARKET_PACE_MS } from './ladder.js';

export const TAPE_ROWS = 60; // rows in the table: more than a tall pane shows, few enough to redraw cheaply

let minSize = 0;
const pool = [];

function drawHead() {
  setText($('tape-symbol'), state.market.symbol || '');
  if (state.market.count === 0) drawTape();
}

subscribe('tape-head', ['market'], drawHead);
subscribe('tape', ['prints', 'tapeFilter'], () => drawTape(), MARKET_PACE_MS);

export function onTapeFilter() {
  const v = Number($('tape-min').value);
  minSize = Number.isFinite(v) && v > 0 ? v : 0;
  drawTape();
}

function poolRow(i) {
  while (pool.length <= i) {
    const tr = document.createElement('tr');
    tr.cells_ = [el('td', 'time'), el('td', 'num'), el('td', 'num'), el('td', 'exch')];
    tr.append(...tr.cells_);
    pool.push(tr);
  }
  return pool[i];
}

function writeRow(tr, p) {
  const [time, price, size, exch] = tr.cells_;
  setClass(tr, 'print ' + p.cls);
  setText(time, isNum(p.timeMs) ? timeOfDay(new Date(p.timeMs)) : '--');
  setText(price, priceText(p.price));
  setText(size, String(p.size));
  setText(exch, p.exchange);
}

function drawTape() {
  const m = state.market;
  const body = $('tape-body');
  let n = 0;
  for (let i = 1; i <= m.count && n < TAPE_ROWS; i++) {
    const p = m.ring[(m.next - i + TAPE_KEPT) % TAPE_KEPT];
    if (p.size < minSize) continue;
    const tr = poolRow(n);
    writeRow(tr, p);
    if (body.rows[n] !== tr) body.append(tr);
    n++;
  }
  while (body.rows.length > n) body.rows[body.rows.length - 1].remove();
}

export { keptPrints, TAPE_KEPT } from './store.js';
