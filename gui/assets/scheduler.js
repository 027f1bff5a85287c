// Render scheduler. State arrives far more often than the screen can show it;
// intake records what changed and asks for a render, and the document is
// written at most once per animation frame, from the latest data.

const renderers = new Map(); // part name → function drawing it
const dirty = new Set();
let frameRequested = false;

export function onRender(part, fn) {
  renderers.set(part, fn);
}

export function requestRender(part) {
  dirty.add(part);
  if (!frameRequested) {
    frameRequested = true;
    requestAnimationFrame(flushRender);
  }
}

// Forgets a pending render of `part` (its data was cleared meanwhile).
export function cancelRender(part) {
  dirty.delete(part);
}

// Draws every part that changed since the last frame, in registration order.
export function flushRender() {
  frameRequested = false;
  if (dirty.size === 0) return;
  for (const [part, fn] of renderers) {
    if (!dirty.has(part)) continue;
    dirty.delete(part);
    try {
      fn();
    } catch (e) {
      console.error(e);
    }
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
