// The node list with a large subscription in the real window: how long a
// switch to the 节点 tab and a search take while the list holds `count`
// nodes (bench/node_list.sh runs it; the figures go to
// bench/results/node-list.txt). Times are taken inside the page, from the
// event to the end of the frame that shows its result (a task queued from
// the next animation frame runs after that frame is painted), the median and
// the worst of several runs; beside them the time the page's own script took
// (the event handled, before style, layout and paint).
'use strict';

const path = require('node:path');
const { startKorvale } = require('../../tests/ui/lib/harness');
const { startNodeList } = require('../../tests/ui/lib/node_lists');
const { seedState } = require('../../tests/ui/lib/page');

const COUNT = Number(process.env.KV_NODES || 89241);
const RUNS = Number(process.env.KV_RUNS || 9);

// The page's own helpers for one measurement, installed once.
const HELPERS = `
  window.__painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  window.__until = (fn) => new Promise((r) => { const poll = () => (fn() ? r() : setTimeout(poll, 1)); poll(); });
  return true;`;

// Clicks a tab and waits for the frame after it; returns ms.
const TAB = `const done = arguments[arguments.length - 1];
  const tab = document.querySelector('.tab[data-page="' + arguments[0] + '"]');
  const t0 = performance.now();
  tab.click();
  const script = performance.now() - t0;
  window.__painted().then(() => done({ script, frame: performance.now() - t0 }));`;

// Types `text` into the search field one key at a time, as fast as events
// come, and waits for the list to show the result. Returns the longest a
// single key kept the page busy (to the frame after it), and the time from
// the last key to the frame that shows the result (the pause the search waits
// for included), with the count the page then shows.
const SEARCH = `const [text, want] = arguments; const done = arguments[arguments.length - 1];
  const field = document.getElementById('nodeSearch');
  const count = document.getElementById('nodeCount');
  (async () => {
    let key = 0;
    let keyScript = 0;
    for (let i = 1; i <= text.length; i++) {
      const t0 = performance.now();
      field.value = text.slice(0, i);
      field.dispatchEvent(new InputEvent('input', { bubbles: true, data: text[i - 1], inputType: 'insertText' }));
      keyScript = Math.max(keyScript, performance.now() - t0);
      await window.__painted();
      key = Math.max(key, performance.now() - t0);
    }
    const t1 = performance.now();
    await window.__until(() => count.textContent === want);
    await window.__painted();
    const result = performance.now() - t1;
    const shown = document.querySelectorAll('#nodeList .node-row').length;
    field.value = '';
    field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
    await window.__until(() => count.textContent === arguments[2]);
    done({ key, keyScript, result, shown });
  })();`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, worst ${Math.max(...xs).toFixed(1)} ms (${xs.length} runs)`;
// Figures of { script, frame }: the page's own work, then to the painted frame.
const both = (xs) => `${fmt(xs.map((x) => x.frame))}; the page's script ${fmt(xs.map((x) => x.script))}`;

async function main() {
  const list = await startNodeList(COUNT);
  const k = await startKorvale({ setupHome: (home) => seedState(home, { subscriptionURL: list.url }) });
  try {
    await k.session.setTimeouts({ script: 300000 });
    const total = `${COUNT} 个节点`;
    const t0 = Date.now();
    await k.session.waitFor('the list to arrive', () => k.session.execute('return document.getElementById("nodeCount").textContent === arguments[0];', [total]), 300000);
    const arrived = Date.now() - t0;
    await k.session.execute(HELPERS, []);
    const rows = await k.session.execute('return document.querySelectorAll("#nodeList .list-slot").length;', []);

    // What a frame costs on this machine with nothing to do: the floor of
    // every figure below.
    const idle = [];
    for (let i = 0; i < RUNS; i++) {
      idle.push(await k.session.executeAsync('const done = arguments[arguments.length - 1]; const t0 = performance.now(); window.__painted().then(() => done(performance.now() - t0));', []));
    }
    const tabs = [];
    for (let i = 0; i < RUNS; i++) {
      await k.session.executeAsync(TAB, ['home']);
      tabs.push(await k.session.executeAsync(TAB, ['nodes']));
    }
    // The first search after a view arrives also makes each node's search text.
    const searches = [];
    for (let i = 0; i < RUNS; i++) {
      searches.push(await k.session.executeAsync(SEARCH, ['香港 0123', `10 / ${COUNT} 个节点`, total]));
    }
    // Choosing an order, and back to the subscription's.
    const SORT = `const done = arguments[arguments.length - 1];
      const sel = document.getElementById('nodeSort');
      const t0 = performance.now();
      sel.value = arguments[0];
      sel.dispatchEvent(new Event('change', { bubbles: true }));
      const script = performance.now() - t0;
      window.__painted().then(() => done({ script, frame: performance.now() - t0 }));`;
    const sorts = { name: [], latency: [], default: [] };
    for (let i = 0; i < Math.min(RUNS, 3); i++) {
      for (const order of ['name', 'latency', 'default']) sorts[order].push(await k.session.executeAsync(SORT, [order]));
    }
    // A view that arrives while 按名称 is chosen (the end of a measurement:
    // the page draws everything anew, the list in the order kept for it).
    const VIEW = `const done = arguments[arguments.length - 1];
      const sel = document.getElementById('nodeSort');
      sel.value = 'name';
      sel.dispatchEvent(new Event('change', { bubbles: true }));
      window.__painted().then(() => {
        const t0 = performance.now();
        window.__korvaleDispatch('latency', { latencies: {}, latencyFailures: {} });
        const script = performance.now() - t0;
        return window.__painted().then(() => ({ script, frame: performance.now() - t0 }));
      }).then((ms) => {
        sel.value = 'default';
        sel.dispatchEvent(new Event('change', { bubbles: true }));
        done(ms);
      });`;
    const views = [];
    for (let i = 0; i < Math.min(RUNS, 3); i++) views.push(await k.session.executeAsync(VIEW, []));
    // Scrolled to the end: the rows drawn stay few.
    const end = await k.session.executeAsync(`const done = arguments[arguments.length - 1];
      const area = document.getElementById('pageArea');
      const t0 = performance.now();
      area.scrollTop = area.scrollHeight;
      window.__painted().then(() => window.__painted()).then(() => done({ ms: performance.now() - t0,
        rows: document.querySelectorAll('#nodeList .list-slot').length,
        last: [...document.querySelectorAll('#nodeList .list-node .node-name')].pop().textContent }));`, []);

    console.log(`nodes ${COUNT}, list ${(list.bytes / 1048576).toFixed(2)} MiB of share links (${list.bytes} bytes)`);
    console.log(`start to list shown (download, parse, store, view, first draw): ${arrived} ms (WebDriver polling, 1 run)`);
    console.log(`rows in the document: ${rows} at the top, ${end.rows} at the end (last: ${end.last})`);
    console.log(`a frame with nothing to do (the floor): ${fmt(idle)}`);
    console.log(`switch to 节点 (click to painted frame): ${both(tabs)}`);
    console.log(`search, longest single key (to painted frame): ${both(searches.map((s) => ({ frame: s.key, script: s.keyScript })))}`);
    console.log(`search, first after the list arrived: ${searches[0].result.toFixed(1)} ms from the last key to the result shown (120 ms pause included)`);
    console.log(`search, later: ${fmt(searches.slice(1).map((s) => s.result))} from the last key to the result shown (120 ms pause included)`);
    console.log(`order 按名称 / 延迟优先 (no figures yet) / 默认顺序 (change to painted frame): ${both(sorts.name)} / ${both(sorts.latency)} / ${both(sorts.default)}`);
    console.log(`a view arriving while 按名称 is chosen (event to painted frame): ${both(views)}`);
    console.log(`scroll to the end (two frames): ${end.ms.toFixed(1)} ms`);
  } finally {
    await k.stop();
    await list.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
