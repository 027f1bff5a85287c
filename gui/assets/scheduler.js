// Render scheduler. State arrives far more often than the screen can show it;
// intake records what changed and asks for a render, and the document is
// written at most once per animation frame, from the latest data.

// What follows the market's every tick (the Level 2 pane, the tape, the
// positions' prices and P&L) is drawn at most this often (ms), all in the same
// frame: a busy market changes them many times a frame, more than anyone can
// read, and every redraw costs the whole document a layout and paint.
export const PRICE_PACE_MS = 100;

const renderers = new Map(); // part name → { fn, every }
const dirty = new Set();
const lastDrawn = new Map(); // pace (ms) → time its parts were last drawn
let frameRequested = false;
let timer = null;

// `every` (ms, optional) paces a part that changes far more often than a
// reader can follow: it is drawn at most once per `every`, and parts sharing
// a pace are drawn in the same frame, so the document is touched once for them.
export function onRender(part, fn, every = 0) {
  renderers.set(part, { fn, every });
}

export function requestRender(part) {
  dirty.add(part);
  requestFrame();
}

function requestFrame() {
  if (!frameRequested) {
    frameRequested = true;
    requestAnimationFrame(flushRender);
  }
}

// Forgets a pending render of `part` (its data was cleared meanwhile).
export function cancelRender(part) {
  dirty.delete(part);
}

// Draws every part that changed since the last frame, in registration order;
// a paced part whose time has not come waits for a later frame. Without `now`
// everything pending is drawn at once.
export function flushRender(now) {
  frameRequested = false;
  if (dirty.size === 0) return;
  const paced = now === undefined ? null : new Map(); // pace → draw now?
  let wait = Infinity;
  for (const [part, { fn, every }] of renderers) {
    if (!dirty.has(part)) continue;
    if (every > 0 && paced !== null) {
      if (!paced.has(every)) {
        const due = (lastDrawn.get(every) ?? -Infinity) + every;
        paced.set(every, due <= now);
        if (due > now) wait = Math.min(wait, due - now);
      }
      if (!paced.get(every)) continue;
    }
    dirty.delete(part);
    if (every > 0) lastDrawn.set(every, now ?? performance.now());
    try {
      fn();
    } catch (e) {
      console.error(e);
    }
  }
  if (wait !== Infinity && timer === null) {
    timer = setTimeout(() => {
      timer = null;
      requestFrame();
    }, wait);
  }
}

// Keeps the rows of `body` in step with `items` without replacing the table:
// rows are found by key, created once, updated in place by `update(row, item)`
// and moved only when their position changed. `create(item)` returns a <tr>.
export function syncRows(body, items, keyOf, create, update) {
  const old = body.__rows || new Map();
  const next = new Map();
  let i = 0;
  for (const item of items) {
    let key = keyOf(item);
    // Equal keys (two rows for one symbol) stay distinct rows.
    while (next.has(key)) key += '\u0000';
    let row = old.get(key);
    if (row === undefined) row = create(item);
    update(row, item);
    next.set(key, row);
    const at = body.rows[i];
    if (at !== row) body.insertBefore(row, at || null);
    i++;
  }
  for (const [key, row] of old) {
    if (!next.has(key) || next.get(key) !== row) row.remove();
  }
  body.__rows = next;
}
