// The time from navigation to first paint of page files in the bare window
// painted like korvale's (CPU painting), five starts each, alternating: a way
// to see what part of korvale's page delays its first paint or fills the web
// process's heap, e.g. a copy of frontend/ without its script, without its
// style sheet or with another font stack. With KV_PAGE_HEAP=1 each start
// also waits 8 s and reads the web process's heap (private anonymous memory).
// Needs only an X server (Xvfb), not the demo world:
//
//   KV_BUILD=build [KV_PAGE_HEAP=1] node bench/footprint/paint_pages.js FILE.html...
'use strict';

const { stopProcess, sleep } = require('../../tests/ui/lib/harness');
const m = require('./measure_lib');

const STARTS = 5;
const WITH_HEAP = process.env.KV_PAGE_HEAP === '1';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function firstPaint(display, file) {
  const win = await m.bareWindow(display, true, m.FLOORS[1], file);
  try {
    let t;
    await m.waitFor('the first paint', async () => {
      t = await win.session.execute(
        "const p = performance.getEntriesByName('first-contentful-paint')[0]; return p ? p.startTime : null;");
      return t !== null;
    });
    if (!WITH_HEAP) return { paint: t };
    await sleep(8000);
    const web = m.descendants(win.proc.pid).find((p) => m.comm(p).startsWith('WebKitWebProces'));
    return { paint: t, heap: m.privateKinds(web).heap / 1024 };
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
      const runs = times[f];
      let line = `${f}: navigation to first paint ms ${runs.map((r) => r.paint.toFixed(0)).join(' ')} ` +
        `(median ${median(runs.map((r) => r.paint)).toFixed(0)})`;
      if (WITH_HEAP) line += `; web heap MB ${runs.map((r) => r.heap.toFixed(1)).join(' ')} (median ${median(runs.map((r) => r.heap)).toFixed(1)})`;
      console.log(line);
    }
  } finally {
    await stopProcess(xvfb.proc);
  }
}

main().catch((e) => { console.log(`FAIL: ${e.stack || e.message}`); process.exit(1); });
