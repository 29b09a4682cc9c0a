// Where korvale's web process grows, step by step (bench/footprint.sh steps):
// one korvale window under automation in the demo world, its web process's
// private memory by kind after each step of a connect (start-up, the node
// list, the press, connected, a minute of traffic figures, hidden, shown,
// disconnected, connected and disconnected once more), and the wake-ups of the UI and web processes meanwhile.
// KV_STEPS_PAGE_SCRIPT, when set, is run in the page right
// after start-up: a way to switch one suspect off and see what it costs;
// KV_STEPS_SCRIPTS=N runs N WebDriver scripts after start-up, to show what
// the automation itself costs.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { stopProcess, sleep } = require('../../tests/ui/lib/harness');
const m = require('./measure_lib');

const SETTLE_MS = Number(process.env.KV_STEPS_SETTLE_MS || 5000);

async function main() {
  const xvfb = await m.startXvfb();
  const helper = spawn(path.join(process.env.KV_BUILD, 'cmd/korvale-helper/korvale-helper'), [], { stdio: 'ignore' });
  let korvale;
  try {
    await m.waitFor('the helper', () => fs.existsSync(path.join(process.env.KV_DATA, 'helper.sock')));
    korvale = await m.korvaleWindow(xvfb.display, true);
    const s = korvale.session;
    const click = async (css) => s.click(await s.find(css));
    const status = () => s.execute('return document.getElementById("statusText").textContent;');
    const step = async (label) => {
      const web = m.descendants(korvale.proc.pid).find((p) => m.comm(p).startsWith('WebKitWebProces'));
      const woke = [korvale.proc.pid, web].map(m.wakeups);
      await sleep(SETTLE_MS);
      const [ui, page] = [korvale.proc.pid, web].map((p, i) => m.wakeRate(woke[i], p, SETTLE_MS / 1000).toFixed(1));
      const mem = m.memory(web);
      console.log(`${label.padEnd(24)} web process USS ${m.mb(mem.uss).padStart(6)} MB: ${m.privateByKind(web)}; ` +
        `wake-ups per second: UI ${ui}, web ${page}`);
    };
    await m.waitFor('the start-up refresh', () => korvale.out.text.includes('更新订阅成功'));
    if (process.env.KV_STEPS_PAGE_SCRIPT) await s.execute(process.env.KV_STEPS_PAGE_SCRIPT);
    await step('started');
    // What the automation itself costs: as many scripts as a connect's
    // waits run (one status read every 200 ms).
    const scripts = Number(process.env.KV_STEPS_SCRIPTS || 0);
    if (scripts) {
      for (let i = 0; i < scripts; i++) await status();
      await step(`${scripts} WebDriver scripts`);
    }
    const node = '.node-row[data-id*="|8443|"] .node-select';
    await click('.tab[data-page="nodes"]');
    await m.waitFor('the nodes', () => s.execute(`return document.querySelector(${JSON.stringify(node)}) !== null;`));
    await click(node);
    await click('.tab[data-page="home"]');
    await step('node picked');
    await click('#powerButton');
    await m.waitFor('the connection', async () => (await status()) === '已连接');
    await step('connected');
    await step('connected, later');
    const stopTraffic = m.trafficSource();
    try {
      await sleep(60000 - SETTLE_MS);
      await step('a minute of traffic');
      m.mapWindows(xvfb.display, [korvale], false);
      await step('hidden, traffic');
      m.mapWindows(xvfb.display, [korvale], true);
      await step('shown again');
    } finally {
      await stopTraffic();
    }
    await click('#powerButton');
    await m.waitFor('the disconnection', async () => (await status()) === '未连接');
    await step('disconnected');
    // A second connect: what the first one kept, this one reuses or adds to.
    await click('#powerButton');
    await m.waitFor('the connection', async () => (await status()) === '已连接');
    await step('connected again');
    await click('#powerButton');
    await m.waitFor('the disconnection', async () => (await status()) === '未连接');
    await step('disconnected again');
  } finally {
    if (korvale) await korvale.stop();
    await stopProcess(helper);
    await stopProcess(xvfb.proc);
  }
}

main().catch((e) => { console.log(`FAIL: ${e.stack || e.message}`); process.exit(1); });
