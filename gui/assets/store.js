// The page's state, and who may touch it. Data flows one way:
//   native events and command answers → intake.js → store → views
// - Only intake.js writes here: it changes `state` and then calls `commit`
//   with the slices it changed (nothing else imports `commit`).
// - Views read `state` and `subscribe` to the slices they draw; the frame
//   scheduler draws them, at most once a frame, from the latest state.
// - actions.js sends commands to the native side; it reads `state` and never
//   imports a view. What a command answers goes back through intake.
// - No page module imports one that imports it back (a page test checks).

import { onRender, requestRender } from './scheduler.js';

export const TAPE_KEPT = 5000; // prints kept for the followed symbol

// A Map or Set that counts its changes (`rev`), so that what is worked out
// from it once can be kept until it changes: views that run every frame must
// not scan the whole order history for each row.
export class CountedMap extends Map {
  rev = 0;
  set(key, value) {
    this.rev++;
    return super.set(key, value);
  }
  delete(key) {
    const had = super.delete(key);
    if (had) this.rev++;
    return had;
  }
  clear() {
    if (this.size > 0) this.rev++;
    super.clear();
  }
}

export class CountedSet extends Set {
  rev = 0;
  add(value) {
    if (!this.has(value)) this.rev++;
    return super.add(value);
  }
  delete(value) {
    const had = super.delete(value);
    if (had) this.rev++;
    return had;
  }
  clear() {
    if (this.size > 0) this.rev++;
    super.clear();
  }
}

export const state = {
  connection: { connected: false, status: 'Disconnected', switching: false, epoch: 0, updatedAt: null },
  // allowDelayedQuotes: limit keys may price from a delayed quote ([trading] in the configuration).
  settings: { brokerType: 'dxtrade', hotkeys: new Map(), allowDelayedQuotes: false },
  account: { current: null, list: null }, // current_account, and the last non-empty account list
  metrics: null, // as the latest state carried them
  knownMetrics: null, // the latest that were not missing
  // The latest list as the state carried it, the quantity of each symbol, and
  // how many times each symbol's quantity changed (a flatten hold ends on a move).
  positions: { list: undefined, bySymbol: new Map(), moves: new Map() },
  // The session's order history (key → latest record): kept across updates
  // that no longer carry an order, and across a lost connection.
  orders: new CountedMap(),
  // Keys of kept orders last seen working in an earlier session that the
  // current session's list has not shown since the reconnect.
  unconfirmed: new CountedSet(),
  quotes: new Map(),
  instruments: null,
  // The working order chosen in the orders table (its key), whose price the
  // nudge keys move; and standing alerts ({ n, text }) that stay until dismissed.
  selection: { order: null },
  alerts: { list: [], seq: 0 },
  // The brackets as the native side last listed them ("brackets", get_brackets).
  brackets: { list: [] },
  locates: { records: [], destinations: [], log: [] }, // records newest first; log: what came in, in order
  // The symbol the Level 2 pane and tape follow, its latest book, its prints
  // (a ring, newest at `next - 1`) and why its market data was refused.
  // The day's risk figures as the native side last sent them ("risk-update"),
  // null until it has; `tripSeen` is the last trip whose report was shown.
  risk: { figures: null, tripSeen: 0 },
  market: { symbol: null, book: null, ring: new Array(TAPE_KEPT), count: 0, next: 0, seq: 0, error: null },
};

const subscribers = new Map(); // slice → parts drawn from it

// `draw` runs in the frame after any of `slices` changed (paced by `every` ms, see scheduler.js).
export function subscribe(part, slices, draw, every = 0) {
  onRender(part, draw, every);
  for (const slice of slices) {
    if (!subscribers.has(slice)) subscribers.set(slice, []);
    subscribers.get(slice).push(part);
  }
}

export function commit(...slices) {
  for (const slice of slices) for (const part of subscribers.get(slice) || []) requestRender(part);
}

// The kept prints, newest first.
export function keptPrints() {
  const m = state.market;
  const out = [];
  for (let i = 1; i <= m.count; i++) out.push(m.ring[(m.next - i + TAPE_KEPT) % TAPE_KEPT]);
  return out;
}
