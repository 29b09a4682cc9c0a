// An update of a very large subscription as the window lives it: the list of
// bench/node_list.sh (89,241 nodes, 8 MiB) already shown, the page asks for
// RefreshSubscription and the application's subscription event arrives as
// one script of about 34 MB. Times are taken inside the page: from the call
// to its reply, to the end of the page's handler of the event, and to the
// frame painted after it. Apart from the update, the two halves of the
// event's cost in the page, each on a copy of the event's own payload: its
// text read into objects (JSON.parse, standing in for the script engine
// reading the script: the page's content policy refuses eval) and the page's
// handler given the parsed payload. Usage (root; runs in its own network namespace):
//   KORVALE_BINARY=build/app/korvale tests/ui/run-isolated.sh node bench/node_list/update.js
// KV_NODES and KV_RUNS change the list and the runs.
'use strict';

const { startKorvale } = require('../../tests/ui/lib/harness');
const { startNodeList } = require('../../tests/ui/lib/node_lists');
const { seedState } = require('../../tests/ui/lib/page');

const COUNT = Number(process.env.KV_NODES || 89241);
const RUNS = Number(process.env.KV_RUNS || 3);

// One update through the page's bridge; the page's own listener of the event
// runs first (it subscribed at start), this one after it.
const UPDATE = `const done = arguments[arguments.length - 1];
  const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  let handled = 0;
  let payload = null;
  const off = window.korvale.events.on('subscription', (p) => { handled = performance.now(); payload = p; });
  const t0 = performance.now();
  window.korvale.App.RefreshSubscription(arguments[0]).then(async () => {
    const replied = performance.now() - t0;
    while (!handled) await new Promise((r) => setTimeout(r, 1));
    await painted();
    off();
    window.__lastPayload = payload;
    done({ replied, handled: handled - t0, painted: performance.now() - t0 });
  }, (e) => done({ error: String(e && e.message) }));`;

// The two halves of the event on a copy of its payload: reading its text,
// then the page's handler of the parsed payload (to the painted frame).
const HALVES = `const done = arguments[arguments.length - 1];
  const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const text = JSON.stringify(window.__lastPayload);
  const t0 = performance.now();
  const copy = JSON.parse(text);
  const read = performance.now() - t0;
  const t1 = performance.now();
  window.__korvaleDispatch('subscription', copy);
  const handler = performance.now() - t1;
  painted().then(() => done({ bytes: text.length, read, handler, painted: performance.now() - t1 }));`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms, runs ${xs.map((x) => x.toFixed(0)).join(', ')}`;

async function main() {
  const list = await startNodeList(COUNT);
  const k = await startKorvale({ setupHome: (home) => seedState(home, { subscriptionURL: list.url }) });
  try {
    await k.session.setTimeouts({ script: 300000 });
    const total = `${COUNT} 个节点`;
    await k.session.waitFor('the list to arrive', () => k.session.execute('return document.getElementById("nodeCount").textContent === arguments[0];', [total]), 300000);
    const updates = [];
    const halves = [];
    for (let i = 0; i < RUNS; i++) {
      const u = await k.session.executeAsync(UPDATE, ['1']);
      if (u.error) throw new Error(`update failed: ${u.error}`);
      updates.push(u);
      halves.push(await k.session.executeAsync(HALVES, []));
    }
    console.log(`nodes ${COUNT}, list ${(list.bytes / 1048576).toFixed(2)} MiB; payload about ${(halves[0].bytes / 1048576).toFixed(1)} M characters (as the page re-encodes it)`);
    console.log(`update, call to reply: ${fmt(updates.map((u) => u.replied))}`);
    console.log(`update, call to the page's handler done: ${fmt(updates.map((u) => u.handled))}`);
    console.log(`update, call to the painted frame: ${fmt(updates.map((u) => u.painted))}`);
    console.log(`the payload's text read (JSON.parse): ${fmt(halves.map((h) => h.read))}`);
    console.log(`the page's handler of the parsed payload: ${fmt(halves.map((h) => h.handler))}; to the painted frame ${fmt(halves.map((h) => h.painted))}`);
  } finally {
    await k.stop();
    await list.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
