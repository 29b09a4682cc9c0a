// The window's footprint beside two bare WebKitGTK windows (bench/footprint.sh
// runs this inside the demo world). In one run, on one X server, with the
// same environment for all three programs:
//
//   bare       bench/footprint/bare_window: a default web view of korvale's
//              window size showing bare.html (a few Chinese words and one
//              emoji flag, so it loads the fonts a Chinese interface needs),
//              painted the engine's default way (OpenGL through llvmpipe)
//   bare cpu   the same window painted with the CPU, as korvale's shell has
//              its web process paint (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1):
//              the floor korvale is judged against
//   korvale    idle and disconnected, connected without traffic, connected
//              with traffic (one 96 KB download every 300 ms), hidden
//              (unmapped, as when minimised) with the traffic going on, and
//              disconnected again
//
// first with automation and a WebDriver session attached to all three (the
// clicks need it; it also finds where the power button is), then without,
// as a user meets them, the power button pressed with a pointer click. Per
// state: PSS, USS and RSS summed over the program and every process under it
// (the web and network processes), from /proc/PID/smaps_rollup, CPU and
// wake-ups (voluntary context switches of every thread) over the window.
// Last, the time from a program's start to its first paint, korvale against
// the CPU-painted floor, over several starts.
'use strict';

const {
  comm, mb, descendants, memory, privateByKind, cpuTicks, wakeups, wakeRate,
  startXvfb, waitFor, FLOORS, bareWindow, bareWindows, korvaleWindow, trafficSource, hiddenWakeups, clickAt,
} = require('./measure_lib');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { sleep, stopProcess } = require('../../tests/ui/lib/harness');

const BUILD = process.env.KV_BUILD;
const TICK = 100; // clock ticks per second (getconf CLK_TCK on Linux)
const WINDOW_S = Number(process.env.KV_BENCH_SECONDS || 30);
const SETTLE_MS = 10000;
const HIDDEN_S = 10; // the wake-ups of hidden windows are counted over this long
const STARTS = Number(process.env.KV_BENCH_STARTS || 5);

// CPU of each program and its processes over the same WINDOW_S, then the
// memory of all of them at the same moment: PSS divides a page shared with
// other processes among them, so programs compared are sampled together.
async function measure(entries) {
  const groups = entries.map(({ pid }) => [pid, ...descendants(pid)]);
  const before = groups.map((pids) => pids.map(cpuTicks));
  const wokeBefore = groups.map((pids) => pids.map(wakeups));
  await sleep(WINDOW_S * 1000);
  return entries.map(({ label }, g) => {
    const pids = groups[g];
    const cpu = pids.map((p, i) => (cpuTicks(p) - before[g][i]) / TICK / WINDOW_S * 100);
    const woke = pids.map((p, i) => wakeRate(wokeBefore[g][i], p, WINDOW_S));
    const mems = pids.map(memory);
    const total = mems.reduce((a, m) => ({ pss: a.pss + m.pss, uss: a.uss + m.uss, rss: a.rss + m.rss }), { pss: 0, uss: 0, rss: 0 });
    const cpuTotal = cpu.reduce((a, c) => a + c, 0);
    const parts = pids.map((p, i) => `${comm(p)} ${mb(mems[i].pss)}/${mb(mems[i].uss)}`).join(', ');
    const wakes = pids.map((p, i) => `${comm(p)} ${woke[i].toFixed(1)}`).join(', ');
    console.log(`${label.padEnd(44)} PSS ${mb(total.pss).padStart(6)} MB  USS ${mb(total.uss).padStart(6)} MB  ` +
      `RSS ${mb(total.rss).padStart(6)} MB  CPU ${cpuTotal.toFixed(2).padStart(5)} %  (PSS/USS MB: ${parts})`);
    console.log(`${''.padEnd(44)} wake-ups per second: ${wakes}`);
    const web = pids.find((p) => comm(p).startsWith('WebKitWebProces'));
    if (web) console.log(`${''.padEnd(44)} web process private MB: ${privateByKind(web)}`);
    return { pss: total.pss, uss: total.uss, cpu: cpuTotal, wakes: Object.fromEntries(pids.map((p, i) => [comm(p), woke[i]])) };
  });
}

const ratio = (k, b) => `PSS ${(k.pss / b.pss).toFixed(2)}x (${mb(k.pss)} / ${mb(b.pss)} MB), ` +
  `USS ${(k.uss / b.uss).toFixed(2)}x (${mb(k.uss)} / ${mb(b.uss)} MB)`;

// The floors and korvale sampled together; korvale against each floor.
async function sampleAll(bares, korvale, state, suffix = '') {
  const figures = await measure([
    ...bares.map((b, i) => ({ label: `${FLOORS[i].label}${suffix}`, pid: b.proc.pid })),
    { label: `korvale, ${state}${suffix}`, pid: korvale.proc.pid }]);
  const k = figures.pop();
  return Object.fromEntries(FLOORS.map((f, i) => [f.key, ratio(k, figures[i])]));
}

// The floors and korvale, labelled for a hidden sample.
const hiddenEntries = (bares, korvale) => [
  ...bares.map((b, i) => ({ label: `${FLOORS[i].label}, hidden`, win: b })),
  { label: 'korvale, connected, traffic, hidden', win: korvale }];

// The windows as a user meets them: no automation, so no WebDriver script
// runs in korvale's page that would not run in the bare page. Idle and
// disconnected once the start-up refresh has listed the nodes; then, with
// the power button pressed as a user does (a pointer click at the place the
// automated run found it) on the first node, connected without and with
// traffic, hidden with the traffic going on, and disconnected again.
async function withoutAutomation(display, power) {
  const bares = await bareWindows(display, false);
  const korvale = await korvaleWindow(display, false);
  const out = {};
  try {
    for (const b of bares) await waitFor('the bare page', () => b.out.text.includes('loaded'));
    await waitFor('the start-up refresh', () => korvale.out.text.includes('更新订阅成功'));
    await sleep(SETTLE_MS);
    out.idle = await sampleAll(bares, korvale, 'idle, disconnected');
    const press = () => clickAt(display, korvale, power);
    press();
    await waitFor('the connection', () => korvale.out.text.includes('内核已就绪'));
    await sleep(SETTLE_MS);
    out.connected = await sampleAll(bares, korvale, 'connected, no traffic');
    const stopTraffic = trafficSource();
    try {
      await sleep(SETTLE_MS);
      out.traffic = await sampleAll(bares, korvale, 'connected, traffic');
      await hiddenWakeups(display, hiddenEntries(bares, korvale), HIDDEN_S);
    } finally {
      await stopTraffic();
    }
    await sleep(SETTLE_MS);
    press();
    await waitFor('the disconnection', () => korvale.out.text.includes('断开连接'));
    await sleep(SETTLE_MS);
    out.disconnected = await sampleAll(bares, korvale, 'disconnected after connecting');
  } finally {
    await korvale.stop();
    for (const b of bares) await b.stop();
  }
  return out;
}

// All three under automation with a WebDriver session each (the clicks need
// it): korvale idle, connected without traffic and with traffic, then all
// windows hidden with the traffic going on, and korvale shown again.
async function withAutomation(display) {
  const bares = await bareWindows(display, true);
  const korvale = await korvaleWindow(display, true);
  const s = korvale.session;
  const click = async (css) => s.click(await s.find(css));
  const status = () => s.execute('return document.getElementById("statusText").textContent;');
  const out = {};
  try {
    for (const b of bares) await waitFor('the bare page', () => b.out.text.includes('loaded'));
    const node = '.node-row[data-id*="|8443|"] .node-select';
    await click('.tab[data-page="nodes"]');
    await waitFor('the nodes', () => s.execute(`return document.querySelector(${JSON.stringify(node)}) !== null;`));
    await click(node);
    await click('.tab[data-page="home"]');
    out.power = await s.execute('const r = document.getElementById("powerButton").getBoundingClientRect(); ' +
      'return [r.left + r.width / 2, r.top + r.height / 2];');
    await sleep(SETTLE_MS);
    out.idle = await sampleAll(bares, korvale, 'idle, disconnected', ' (automation)');
    await click('#powerButton');
    await waitFor('the connection', async () => (await status()) === '已连接');
    await sleep(SETTLE_MS);
    out.connected = await sampleAll(bares, korvale, 'connected, no traffic', ' (automation)');
    const stopTraffic = trafficSource();
    try {
      await sleep(SETTLE_MS);
      out.traffic = await sampleAll(bares, korvale, 'connected, traffic', ' (automation)');
      await hiddenWakeups(display, hiddenEntries(bares, korvale), HIDDEN_S);
      // Shown again, the figures move on at once.
      const shown = await s.execute('return document.getElementById("downRate").textContent;');
      await waitFor('the figures after showing', async () =>
        (await s.execute('return document.getElementById("downRate").textContent;')) !== shown, 10000);
    } finally {
      await stopTraffic();
    }
    await sleep(SETTLE_MS);
    out.after = await sampleAll(bares, korvale, 'connected again, no traffic', ' (automation)');
    await click('#powerButton');
    await waitFor('the disconnection', async () => (await status()) === '未连接');
    await sleep(SETTLE_MS);
    out.disconnected = await sampleAll(bares, korvale, 'disconnected after connecting', ' (automation)');
  } finally {
    await korvale.stop();
    for (const b of bares) await b.stop();
  }
  return out;
}

// One start of a program under automation: ms from its spawn to its first
// paint (first-contentful-paint of the Paint Timing API, on the same wall
// clock as the spawn through performance.timeOrigin), from the start of the
// page's navigation to its first paint, and the navigation's own marks.
async function firstPaint(start) {
  const win = await start();
  try {
    let t;
    await waitFor('the first paint', async () => {
      t = await win.session.execute(`
        const paint = performance.getEntriesByName('first-contentful-paint')[0];
        const nav = performance.getEntriesByType('navigation')[0];
        if (!paint) return null;
        return { origin: performance.timeOrigin, paint: paint.startTime,
          interactive: nav ? nav.domInteractive : -1, loaded: nav ? nav.domContentLoadedEventEnd : -1 };`);
      return t !== null;
    });
    return { start: t.origin + t.paint - win.startedAt, nav: t.paint, interactive: t.interactive, loaded: t.loaded };
  } finally {
    await win.stop();
  }
}

const median = (xs) => { const v = [...xs].sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };

async function startToPaint(display) {
  const runs = { cpu: [], korvale: [] };
  for (let i = 0; i < STARTS; i++) {
    runs.cpu.push(await firstPaint(() => bareWindow(display, true, FLOORS[1])));
    runs.korvale.push(await firstPaint(() => korvaleWindow(display, true)));
  }
  const line = (label, rs) => console.log(`${label.padEnd(44)} start to first paint ms ${rs.map((r) => r.start.toFixed(0)).join(' ')} ` +
    `(median ${median(rs.map((r) => r.start)).toFixed(0)}); navigation to first paint ${rs.map((r) => r.nav.toFixed(0)).join(' ')} ` +
    `(median ${median(rs.map((r) => r.nav)).toFixed(0)}); DOM interactive ${median(rs.map((r) => r.interactive)).toFixed(0)}, ` +
    `DOMContentLoaded ${median(rs.map((r) => r.loaded)).toFixed(0)} (medians)`);
  line(`${FLOORS[1].label} (automation)`, runs.cpu);
  line('korvale (automation)', runs.korvale);
  const m = (rs, k) => median(rs.map((r) => r[k]));
  return `start ${(m(runs.korvale, 'start') / m(runs.cpu, 'start')).toFixed(2)}x (${m(runs.korvale, 'start').toFixed(0)} / ${m(runs.cpu, 'start').toFixed(0)} ms), ` +
    `navigation ${(m(runs.korvale, 'nav') / m(runs.cpu, 'nav')).toFixed(2)}x (${m(runs.korvale, 'nav').toFixed(0)} / ${m(runs.cpu, 'nav').toFixed(0)} ms)`;
}

async function main() {
  const xvfb = await startXvfb();
  const helper = spawn(path.join(BUILD, 'cmd/korvale-helper/korvale-helper'), [], { stdio: 'ignore' });
  try {
    await waitFor('the helper', () => fs.existsSync(path.join(process.env.KV_DATA, 'helper.sock')));
    const auto = await withAutomation(xvfb.display);
    const plain = await withoutAutomation(xvfb.display, auto.power);
    const paint = await startToPaint(xvfb.display);
    const show = (label, r, target = '') => {
      console.log(`korvale / bare CPU-painted, ${label.padEnd(44)} ${r.cpu}${target}`);
      console.log(`korvale / bare default,     ${label.padEnd(44)} ${r.bare}`);
    };
    console.log('');
    show('idle, disconnected:', plain.idle, ' (target <= 1.15x PSS)');
    show('connected, no traffic:', plain.connected, ' (target <= 1.15x PSS)');
    show('connected, traffic:', plain.traffic, ' (target <= 1.15x PSS)');
    show('disconnected after connecting:', plain.disconnected);
    show('idle, disconnected (automation):', auto.idle);
    show('connected, no traffic (automation):', auto.connected);
    show('connected, traffic (automation):', auto.traffic);
    show('connected again, no traffic (automation):', auto.after);
    show('disconnected after connecting (automation):', auto.disconnected);
    console.log(`korvale / bare CPU-painted, start to first paint (median of ${STARTS}): ${paint} (target <= 1.1x)`);
  } finally {
    await stopProcess(helper);
    await stopProcess(xvfb.proc);
  }
}

main().catch((e) => { console.log(`FAIL: ${e.stack || e.message}`); process.exit(1); });
