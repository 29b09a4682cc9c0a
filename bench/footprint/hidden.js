// What wakes korvale while its window is hidden (bench/footprint.sh build
// hidden): korvale connected under automation with traffic going on, its
// window and a CPU-painted bare window hidden together; wake-ups per second
// of every thread of both over HIDDEN_S, and the page events the page
// received meanwhile, by name. KV_HIDDEN_PAGE_SCRIPT, when set, runs in the
// page before hiding: a way to switch one suspect off. KV_HIDDEN_STRACE=DIR
// also writes an strace of korvale's UI and web processes (every thread)
// while hidden into DIR: which calls each wake-up makes (the tracing adds
// wake-ups of its own: read the counts from a run without it).
// KV_HIDDEN_PLAIN=1 runs korvale without automation, as a user meets it:
// connected by a pointer click on the power button (found by a first,
// automated start), no page events counted.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { stopProcess, sleep } = require('../../tests/ui/lib/harness');
const m = require('./measure_lib');

const HIDDEN_S = Number(process.env.KV_HIDDEN_SECONDS || 20);
// Traffic before hiding: the page's start-up and the connect leave the
// collector busy for a while.
const SETTLE_MS = Number(process.env.KV_HIDDEN_SETTLE_MS || 40000);

function traceWhileHidden(korvale, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const ui = korvale.proc.pid;
  const web = m.descendants(ui).find((p) => m.comm(p).startsWith('WebKitWebProces'));
  return [['ui', ui], ['web', web]].map(([name, pid]) =>
    spawn('strace', ['-f', '-tt', '-o', path.join(dir, `${name}.strace`), '-p', String(pid)], { stdio: 'ignore' }));
}

// Where the power button is, from an automated start; then a window without
// automation, connected by a pointer click there.
async function plainAndConnected(display) {
  const probe = await m.korvaleWindow(display, true);
  let power;
  try {
    power = await probe.session.execute('const r = document.getElementById("powerButton").getBoundingClientRect(); ' +
      'return [r.left + r.width / 2, r.top + r.height / 2];');
  } finally {
    await probe.stop();
  }
  const korvale = await m.korvaleWindow(display, false);
  await m.waitFor('the start-up refresh', () => korvale.out.text.includes('更新订阅成功'));
  await sleep(5000); // the page drawn with the nodes
  m.clickAt(display, korvale, power);
  await m.waitFor('the connection', () => korvale.out.text.includes('内核已就绪'));
  return korvale;
}

async function main() {
  const xvfb = await m.startXvfb();
  const helper = spawn(path.join(process.env.KV_BUILD, 'cmd/korvale-helper/korvale-helper'), [], { stdio: 'ignore' });
  const wins = [];
  try {
    await m.waitFor('the helper', () => fs.existsSync(path.join(process.env.KV_DATA, 'helper.sock')));
    const floor = await m.bareWindow(xvfb.display, false, m.FLOORS[1]);
    wins.push(floor);
    const plain = process.env.KV_HIDDEN_PLAIN === '1';
    const korvale = plain ? await plainAndConnected(xvfb.display) : await m.korvaleWindow(xvfb.display, true);
    wins.push(korvale);
    const s = korvale.session;
    if (!plain) {
      const status = () => s.execute('return document.getElementById("statusText").textContent;');
      await m.waitFor('the start-up refresh', () => korvale.out.text.includes('更新订阅成功'));
      await s.click(await s.find('#powerButton'));
      await m.waitFor('the connection', async () => (await status()) === '已连接');
    }
    const stopTraffic = m.trafficSource();
    try {
      await sleep(SETTLE_MS);
      if (process.env.KV_HIDDEN_PAGE_SCRIPT) await s.execute(process.env.KV_HIDDEN_PAGE_SCRIPT);
      if (s) await s.execute(`window.__seen = {};
        document.addEventListener('visibilitychange', () => { window.__seen.hidden = document.hidden; });
        for (const n of ['status', 'subscription', 'settings', 'latency', 'traffic'])
          window.korvale.events.on(n, () => { window.__seen[n] = (window.__seen[n] || 0) + 1; });`);
      const logFrom = korvale.out.text.length;
      const traces = process.env.KV_HIDDEN_STRACE ? traceWhileHidden(korvale, process.env.KV_HIDDEN_STRACE) : [];
      let seen;
      await m.hiddenWakeups(xvfb.display, [
        { label: `${m.FLOORS[1].label}, hidden`, win: floor },
        { label: 'korvale, connected, traffic, hidden', win: korvale }], HIDDEN_S,
      async () => { if (s) seen = await s.execute('return window.__seen;'); });
      for (const t of traces) await stopProcess(t);
      const log = korvale.out.text.slice(logFrom).split('\n').filter(Boolean);
      console.log(`page events from hiding to the end of the count: ${JSON.stringify(seen)}`);
      console.log(`korvale's log meanwhile (${log.length} lines):\n  ${log.slice(0, 40).join('\n  ')}`);
    } finally {
      await stopTraffic();
    }
  } finally {
    for (const w of wins.reverse()) await w.stop();
    await stopProcess(helper);
    await stopProcess(xvfb.proc);
  }
}

main().catch((e) => { console.log(`FAIL: ${e.stack || e.message}`); process.exit(1); });
