'use strict';

// The page's module shape, read from the sources: no import circle, the store
// written by intake alone, actions free of views, and every module embedded
// in the program (a file missing from the resource list loads in a browser
// but not in the window).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ASSETS } = require('./harness.js');

const GRESOURCE = path.resolve(ASSETS, '../src/window/velmora.gresource.xml');
const CMAKE = path.resolve(ASSETS, '../window.cmake');

function modules() {
  const out = new Map();
  for (const name of fs.readdirSync(ASSETS).filter((f) => f.endsWith('.js'))) {
    const text = fs.readFileSync(path.join(ASSETS, name), 'utf8');
    const imports = [];
    const re = /^\s*(?:import|export)\s+(?:([^'";]*?)\s+from\s+)?['"]\.\/([\w-]+\.js)['"]/gm;
    for (let m; (m = re.exec(text)) !== null; ) imports.push({ names: m[1] || '', from: m[2] });
    out.set(name, { text, imports });
  }
  return out;
}

// Every import circle, each as the path that closes it.
function cycles(graph) {
  const found = [];
  const state = new Map();
  const walk = (node, trail) => {
    state.set(node, 'open');
    for (const next of graph.get(node) || []) {
      if (state.get(next) === 'open') found.push(trail.slice(trail.indexOf(next)).concat(next).join(' → '));
      else if (!state.has(next)) walk(next, trail.concat(next));
    }
    state.set(node, 'done');
  };
  for (const node of graph.keys()) if (!state.has(node)) walk(node, [node]);
  return found;
}

describe('page modules', () => {
  const mods = modules();
  const graph = new Map([...mods].map(([name, m]) => [name, m.imports.map((i) => i.from)]));

  it('finds a circle when there is one', () => {
    assert.deepEqual(cycles(new Map([['a', ['b']], ['b', ['c']], ['c', ['a']], ['d', ['a']]])), ['a → b → c → a']);
  });

  it('import no module that imports them back', () => {
    for (const [name, deps] of graph) for (const d of deps) assert.ok(mods.has(d), name + ' imports a missing ' + d);
    assert.deepEqual(cycles(graph), []);
  });

  it('write the store only from intake, and keep views out of actions', () => {
    for (const [name, m] of mods) {
      if (name === 'intake.js' || name === 'store.js') continue;
      const fromStore = m.imports.filter((i) => i.from === 'store.js').map((i) => i.names).join(' ');
      assert.doesNotMatch(fromStore, /\bcommit\b/, name + ' imports commit');
      const code = m.text.replace(/\/\/.*$/gm, '');
      assert.doesNotMatch(code, /\bstate(\.\w+)+\s*(=(?!=)|\+\+|--|\+=|-=)/, name + ' assigns into the store');
      assert.doesNotMatch(code, /\bstate(\.\w+)+\.(set|delete|clear|push|splice|unshift|fill)\(/, name + ' changes the store');
    }
    // Actions reach only the store, the helpers and nothing that draws.
    assert.deepEqual(graph.get('actions.js').sort(), ['page.js', 'store.js']);
    for (const leaf of ['page.js', 'scheduler.js']) assert.deepEqual(graph.get(leaf), [], leaf);
    assert.deepEqual(graph.get('store.js'), ['scheduler.js']);
    assert.deepEqual(graph.get('intake.js').sort(), ['page.js', 'store.js']);
  });

  it('are all embedded in the program', () => {
    const xml = fs.readFileSync(GRESOURCE, 'utf8');
    const cmake = fs.readFileSync(CMAKE, 'utf8');
    for (const name of fs.readdirSync(ASSETS)) {
      assert.ok(xml.includes(`<file alias="${name}">assets/${name}</file>`), name + ' in the resource list');
      assert.ok(cmake.includes('/assets/' + name), name + ' among the resource dependencies');
    }
  });
});
