// The Level 2 pane: bids and asks side by side, best first, drawn from the
// store's latest book of the followed symbol (each update replaces the whole
// book). Rows are made once; a redraw changes their texts and classes only,
// and a size bar is scaled, so no row moves and nothing outside the pane is
// laid out again.

import { $, isNum, roundCents, el, show, setText, setClass, takeStopPrice } from './page.js';
import { PRICE_PACE_MS } from './scheduler.js';
import { state, subscribe } from './store.js';

export const LADDER_LEVELS = 10;
const BANDS = 5; // distinct price steps from the inside that get a colour of their own

// The pane's head (symbol, why data was refused) follows at once; so does an
// emptied book. A new book waits for the pace.
function drawHead() {
  const m = state.market;
  setText($('ladder-symbol'), m.symbol || '');
  setText($('ladder-note'), m.error || '');
  show($('ladder-note'), m.error !== null);
  if (m.book === null) drawLadder();
}

subscribe('ladder-head', ['market', 'connection'], drawHead);
subscribe('ladder', ['book'], () => drawLadder(), PRICE_PACE_MS);

// Sub-penny prices keep their digits; everything else shows cents.
export function priceText(v) {
  if (!isNum(v)) return '';
  if (Math.abs(v - roundCents(v)) < 1e-9) return v.toFixed(2);
  return String(Number(v.toFixed(4)));
}

function levelsOf(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const l of list) {
    if (l && typeof l === 'object' && isNum(l.price)) out.push(l);
    if (out.length === LADDER_LEVELS) break;
  }
  return out;
}

function makersOf(level) {
  return Array.isArray(level.makers) ? level.makers.filter((m) => m && typeof m.name === 'string' && m.name !== '') : [];
}

// The limit price goes into the order bar and nothing else changes: side,
// type and quantity stay as the trader set them. With Shift it is the stop.
function onLevelClick(row, e) {
  if (row.price_ === null) return;
  if (e.shiftKey) takeStopPrice(row.price_);
  else $('ob-price').value = row.price_;
}

function levelRow() {
  const tr = document.createElement('tr');
  const price = el('td', 'price');
  const size = el('td', 'size num');
  const bar = el('span', 'size-bar');
  const sizeText = el('span', 'size-text');
  size.append(bar, sizeText);
  const makers = el('td', 'makers');
  tr.append(price, size, makers);
  tr.parts_ = { price, bar, sizeText, makers };
  tr.price_ = null;
  tr.addEventListener('click', (e) => onLevelClick(tr, e));
  return tr;
}

function ensureRows(body) {
  while (body.rows.length < LADDER_LEVELS) body.append(levelRow());
}

// The bar spans the cell and is scaled to its share: a transform, so a new
// size repaints the bar without laying out its row.
function setScale(bar, percent) {
  if (bar.__percent === percent) return;
  bar.__percent = percent;
  bar.style.transform = 'scaleX(' + percent / 100 + ')';
}

function drawSide(body, levels, side, maxSize) {
  ensureRows(body);
  let band = -1;
  let lastPrice = null;
  for (let i = 0; i < LADDER_LEVELS; i++) {
    const tr = body.rows[i];
    const { price, bar, sizeText, makers } = tr.parts_;
    const level = levels[i];
    if (level === undefined) {
      setClass(tr, 'level empty');
      setText(price, '');
      setText(sizeText, '');
      setText(makers, '');
      setScale(bar, 0);
      tr.price_ = null;
      if (makers.title !== '') makers.title = '';
      continue;
    }
    if (level.price !== lastPrice) band++;
    lastPrice = level.price;
    setClass(tr, 'level ' + side + ' band-' + Math.min(band, BANDS - 1));
    const text = priceText(level.price);
    setText(price, text);
    tr.price_ = text;
    const size = isNum(level.size) ? level.size : 0;
    setText(sizeText, String(size));
    setScale(bar, maxSize > 0 ? Math.round((Math.max(size, 0) / maxSize) * 100) : 0);
    const list = makersOf(level);
    setText(makers, list.map((m) => m.name).join(' '));
    const title = list.map((m) => m.name + (isNum(m.size) ? ' ' + String(m.size) : '')).join(', ');
    if (makers.title !== title) makers.title = title;
  }
}

function drawLadder() {
  const book = state.connection.connected ? state.market.book : null;
  const bids = book ? levelsOf(book.bids) : [];
  const asks = book ? levelsOf(book.asks) : [];
  let maxSize = 0;
  for (const l of bids.concat(asks)) if (isNum(l.size) && l.size > maxSize) maxSize = l.size;
  drawSide($('ladder-bids-body'), bids, 'bid', maxSize);
  drawSide($('ladder-asks-body'), asks, 'ask', maxSize);
}
