// Measurements of the whole system in the demo world (bench/system.sh runs
// this inside it): connect-to-connected time, resident memory and CPU of the
// helper and of the application with its web processes, idle and connected.
'use strict';

const fs = require('node:fs');
const w = require('../../tests/system/world');

const TICK = 100; // clock ticks per second (getconf CLK_TCK on Linux)

function children(pid) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(d), ...children(Number(d)));
    } catch (e) { /* gone */ }
  }
  return out;
}
const kib = (pid, field) => {
  try {
    const m = fs.readFileSync(`/proc/${pid}/${field === 'Pss' ? 'smaps_rollup' : 'status'}`, 'utf8')
      .match(new RegExp(`^${field === 'Pss' ? 'Pss' : 'VmRSS'}:\\s+(\\d+)`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch (e) { return 0; }
};
const cpuTicks = (pid) => {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const parts = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return Number(parts[11]) + Number(parts[12]);
  } catch (e) { return 0; }
};
const mb = (k) => (k / 1024).toFixed(1);

async function cpuOver(pids, seconds) {
  const before = pids.map(cpuTicks);
  await w.sleep(seconds * 1000);
  return pids.map((p, i) => (cpuTicks(p) - before[i]) / TICK / seconds * 100);
}

async function memoryAndCpu(label, helper, appPid, seconds) {
  const web = children(appPid);
  const appRss = kib(appPid, 'VmRSS');
  const webRss = web.reduce((a, p) => a + kib(p, 'VmRSS'), 0);
  const allPss = [appPid, ...web].reduce((a, p) => a + kib(p, 'Pss'), 0);
  const [hCpu, aCpu, ...webCpu] = await cpuOver([helper.pid, appPid, ...web], seconds);
  console.log(`${label}: helper RSS ${mb(kib(helper.pid, 'VmRSS'))} MB (target <= 8); ` +
    `app RSS ${mb(appRss)} MB + ${web.length} web processes ${mb(webRss)} MB = ${mb(appRss + webRss)} MB, ` +
    `PSS ${mb(allPss)} MB (target <= 150)`);
  console.log(`${label}: CPU over ${seconds} s: helper ${hCpu.toFixed(2)} %, app ${aCpu.toFixed(2)} %, ` +
    `web processes ${webCpu.reduce((a, b) => a + b, 0).toFixed(2)} % of one core`);
}

async function main() {
  const helper = await w.startHelper();
  const app = await w.startApp();
  try {
    await app.pickNode('8443');
    await w.sleep(3000);
    await memoryAndCpu('idle, disconnected', helper, app.app.proc.pid, 30);

    const times = [];
    for (let i = 0; i < 10; i++) {
      const t0 = process.hrtime.bigint();
      await app.click('#powerButton');
      await app.waitStatus('已连接', 30000);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (i < 9) {
        await app.click('#powerButton');
        await app.waitStatus('未连接', 15000);
        await w.sleep(500);
      }
    }
    const sorted = [...times].sort((a, b) => a - b);
    const median = (sorted[4] + sorted[5]) / 2;
    console.log(`connect to connected (click to status text), 10 runs: ${times.map((t) => t.toFixed(0)).join(' ')} ms; ` +
      `median ${median.toFixed(0)} ms (target <= 600)`);

    await w.sleep(3000);
    await memoryAndCpu('connected, no traffic', helper, app.app.proc.pid, 30);
    const core = w.corePids()[0];
    console.log(`core (sing-box) RSS while connected: ${mb(kib(core, 'VmRSS'))} MB (not counted in the targets)`);
    await app.click('#powerButton');
    await app.waitStatus('未连接', 15000);
  } finally {
    await app.stop();
    await w.stopProcess(helper);
  }
}

main().catch((e) => { console.log(`FAIL: ${e.stack || e.message}`); process.exit(1); });
