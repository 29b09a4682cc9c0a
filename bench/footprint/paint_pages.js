// The time from navigation to first paint of page files in the bare window
// painted like korvale's (CPU painting), five starts each, alternating: a way
// to see what part of korvale's page delays its first paint, e.g. a copy of
// frontend/ without its script, without its style sheet or with another font
// stack. Needs only an X server (Xvfb), not the demo world:
//
//   KV_BUILD=build node bench/footprint/paint_pages.js FILE.html...
'use strict';

const { stopProcess } = require('../../tests/ui/lib/harness');
const m = require('./measure_lib');

const STARTS = 5;

async function firstPaint(display, file) {
  const win = await m.bareWindow(display, true, m.FLOORS[1], file);
  try {
    let t;
    await m.waitFor('the first paint', async () => {
      t = await win.session.execute(
        "const p = performance.getEntriesByName('first-contentful-paint')[0]; return p ? p.startTime : null;");
      return t !== null;
    });
    return t;
  } finally {
    await win.stop();
  }
}

async function main() {
  const files = process.argv.slice(2);
  const xvfb = await m.startXvfb();
  try {
    const times = Object.fromEntries(files.map((f) => [f, []]));
    for (let i = 0; i < STARTS; i++) for (const f of files) times[f].push(await firstPaint(xvfb.display, f));
    for (const f of files) {
      const sorted = [...times[f]].sort((a, b) => a - b);
      console.log(`${f}: navigation to first paint ms ${times[f].map((t) => t.toFixed(0)).join(' ')} ` +
        `(median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)})`);
    }
  } finally {
    await stopProcess(xvfb.proc);
  }
}

main().catch((e) => { console.log(`FAIL: ${e.stack || e.message}`); process.exit(1); });
