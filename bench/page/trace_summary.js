'use strict';

// Sums up a Chromium trace written by run.js --trace: how much of the page is
// painted and laid out per second, independently of how busy the machine is.
// Paint area is the sum of every Paint event's clip rectangle (CSS pixels²),
// given per second and as viewports per second (1400 × 800), with the paints
// that covered the whole viewport; raster tasks are the tiles drawn again;
// layout counts the Layout events and the objects they had to lay out again; the
// invalidations are what the page's changes asked the engine to redo (nodes
// inserted or removed, styles and layouts invalidated).
//
//   node bench/page/trace_summary.js FILE.json [FILE.json ...]

const fs = require('node:fs');

const VIEWPORT = 1400 * 800;

function quadArea(q) {
  if (!Array.isArray(q) || q.length < 8) return 0;
  const xs = [q[0], q[2], q[4], q[6]];
  const ys = [q[1], q[3], q[5], q[7]];
  return (Math.max(...xs) - Math.min(...xs)) * (Math.max(...ys) - Math.min(...ys));
}

function summarise(file) {
  const raw = JSON.parse(fs.readFileSync(file, 'utf8'));
  const events = Array.isArray(raw) ? raw : raw.traceEvents;
  let first = Infinity;
  let last = -Infinity;
  const s = { rasterTasks: 0, nodeChurn: 0, layoutInvalidations: 0, styleInvalidations: 0, paints: 0, paintArea: 0, fullPaints: 0, layouts: 0, dirtyObjects: 0, styleRecalcs: 0, frames: 0 };
  for (const e of events) {
    if (typeof e.ts === 'number' && e.ph !== 'M') {
      first = Math.min(first, e.ts);
      last = Math.max(last, e.ts);
    }
    const data = e.args && e.args.data;
    switch (e.name) {
      case 'Paint': {
        if (e.ph !== 'X' && e.ph !== 'B') break;
        s.paints++;
        const a = quadArea(data && data.clip);
        s.paintArea += a;
        if (a >= VIEWPORT * 0.9) s.fullPaints++;
        break;
      }
      case 'Layout':
        if (e.ph === 'X' || e.ph === 'B') {
          s.layouts++;
          const b = e.args && e.args.beginData;
          if (b) {
            s.dirtyObjects += b.dirtyObjects || 0;
          }
        }
        break;
      case 'UpdateLayoutTree':
      case 'RecalculateStyles':
        if (e.ph === 'X' || e.ph === 'B') s.styleRecalcs++;
        break;
      case 'RasterTask':
        s.rasterTasks++;
        break;
      case 'LayoutInvalidationTracking':
        s.layoutInvalidations++;
        if (data && /(Added to|Removed from) layout/.test(data.reason || '')) s.nodeChurn++;
        break;
      case 'StyleRecalcInvalidationTracking':
      case 'StyleInvalidatorInvalidationTracking':
        s.styleInvalidations++;
        break;
      case 'BeginMainThreadFrame':
        s.frames++;
        break;
      default:
        break;
    }
  }
  const secs = (last - first) / 1e6;
  const per = (v) => (v / secs).toFixed(1);
  return {
    file,
    seconds: secs.toFixed(1),
    'paints/s': per(s.paints),
    'paint area viewports/s': (s.paintArea / VIEWPORT / secs).toFixed(2),
    'full-viewport paints/s': per(s.fullPaints),
    'raster tasks/s': per(s.rasterTasks),
    'layouts/s': per(s.layouts),
    'dirty objects/s': per(s.dirtyObjects),
    'style recalcs/s': per(s.styleRecalcs),
    'layout invalidations/s': per(s.layoutInvalidations),
    'nodes added or removed/s': per(s.nodeChurn),
    'style invalidations/s': per(s.styleInvalidations),
  };
}

for (const f of process.argv.slice(2)) console.log(JSON.stringify(summarise(f)));
