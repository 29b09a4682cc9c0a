// Measurements of the whole system in the demo world (bench/system.sh runs
// this inside it): connect-to-connected time, resident memory and CPU of the
// helper and of the application with its web processes, idle and connected,
// and then the controller without a window (bench/controller_memory.cpp).
//
// Memory is reported three ways per process: RSS (every resident page,
// shared libraries counted in full in each process), PSS (shared pages
// divided among the processes that map them) and USS (private pages only).
// For a group of processes PSS is the honest total: a library mapped by all
// three processes of the window counts once, not three times. The targets
// for the helper and the controller (single processes) are judged by RSS,
// the target for the whole application by the PSS of its processes.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { spawn, execFileSync } = require('node:child_process');
const w = require('../../tests/system/world');

const TICK = 100; // clock ticks per second (getconf CLK_TCK on Linux)
// Shorter runs while trying things: KV_BENCH_SECONDS, KV_BENCH_CONNECTS.
const WINDOW_S = Number(process.env.KV_BENCH_SECONDS || 30);
const CONNECTS = Number(process.env.KV_BENCH_CONNECTS || 10);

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

const read = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch (e) { return ''; } };
const field = (text, key) => { const m = text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')); return m ? Number(m[1]) : 0; };
const comm = (pid) => read(`/proc/${pid}/comm`).trim() || String(pid);

// KiB of one process.
function memory(pid) {
  const roll = read(`/proc/${pid}/smaps_rollup`);
  return {
    rss: field(read(`/proc/${pid}/status`), 'VmRSS'),
    pss: field(roll, 'Pss'),
    uss: field(roll, 'Private_Clean') + field(roll, 'Private_Dirty'),
  };
}
const sum = (list) => list.reduce((a, m) => ({ rss: a.rss + m.rss, pss: a.pss + m.pss, uss: a.uss + m.uss }), { rss: 0, pss: 0, uss: 0 });
const mb = (k) => (k / 1024).toFixed(1);
const mem = (m) => `RSS ${mb(m.rss)} / PSS ${mb(m.pss)} / USS ${mb(m.uss)} MB`;

const cpuTicks = (pid) => {
  const f = read(`/proc/${pid}/stat`);
  if (!f) return 0;
  const parts = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(parts[11]) + Number(parts[12]);
};
// With the children it has waited for (cutime, cstime): for the helper the
// networksetup runs of its proxy checks, which its own threads do not show.
const cpuTicksWithChildren = (pid) => {
  const f = read(`/proc/${pid}/stat`);
  if (!f) return 0;
  const parts = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(parts[11]) + Number(parts[12]) + Number(parts[13]) + Number(parts[14]);
};
// Voluntary context switches per thread: how often the process woke up.
const threadWakeups = (pid) => {
  const out = new Map();
  try {
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) out.set(t, field(read(`/proc/${pid}/task/${t}/status`), 'voluntary_ctxt_switches'));
  } catch (e) { /* gone */ }
  return out;
};
// Wake-ups between two snapshots: threads alive at the end count from the
// start (or from 0 when they began later); threads that ended are lost.
const wakeupsBetween = (before, after) => {
  let n = 0;
  for (const [t, v] of after) n += v - (before.get(t) || 0);
  return n;
};

async function cpuOver(pids, seconds) {
  const before = pids.map((p) => [cpuTicks(p), threadWakeups(p), cpuTicksWithChildren(p)]);
  await w.sleep(seconds * 1000);
  return pids.map((p, i) => ({
    cpu: (cpuTicks(p) - before[i][0]) / TICK / seconds * 100,
    withChildren: (cpuTicksWithChildren(p) - before[i][2]) / TICK / seconds * 100,
    wakes: wakeupsBetween(before[i][1], threadWakeups(p)) / seconds,
  }));
}

async function memoryAndCpu(label, helper, appPid, seconds) {
  const web = children(appPid);
  const appMem = memory(appPid);
  const webMem = web.map(memory);
  const all = sum([appMem, ...webMem]);
  const helperMem = memory(helper.pid);
  const [h, a, ...wc] = await cpuOver([helper.pid, appPid, ...web], seconds);
  const webCpu = wc.reduce((x, c) => x + c.cpu, 0);
  console.log(`${label}: helper ${mem(helperMem)} (target <= 8 MB RSS)`);
  console.log(`${label}: app ${mem(appMem)}; ${web.map((p, i) => `${comm(p)} ${mem(webMem[i])}`).join('; ')}`);
  console.log(`${label}: whole application (${1 + web.length} processes) RSS ${mb(all.rss)} MB, PSS ${mb(all.pss)} MB, USS ${mb(all.uss)} MB (target <= 150 MB, judged by PSS)`);
  console.log(`${label}: CPU over ${seconds} s: helper ${h.cpu.toFixed(2)} %, ` +
    `helper with its finished children (networksetup) ${h.withChildren.toFixed(3)} % (target <= 0.05 % connected), app ${a.cpu.toFixed(2)} %, ` +
    `web processes ${webCpu.toFixed(2)} % (${web.map((p, i) => `${comm(p)} ${wc[i].cpu.toFixed(2)}`).join(', ')}) of one core`);
  console.log(`${label}: wake-ups per second: helper ${h.wakes.toFixed(1)}, app ${a.wakes.toFixed(1)}, ` +
    `${web.map((p, i) => `${comm(p)} ${wc[i].wakes.toFixed(1)}`).join(', ')}`);
}

// The core by itself, as the yardstick of a connect: sing-box started
// directly with the configuration the helper wrote for the last connect, and
// its Clash API probed every 5 ms until "/version" answers; ms from the
// spawn to that answer. Run between connects, when the helper's core is
// stopped and the ports are free.
async function coreAlone(config) {
  const secret = JSON.parse(config).experimental.clash_api.secret;
  const file = path.join(path.dirname(w.DATA), `core-alone-${process.pid}.json`);
  fs.writeFileSync(file, config, { mode: 0o600 });
  const t0 = process.hrtime.bigint();
  const core = spawn(path.join(w.DATA, 'bin/sing-box'), ['run', '-c', file], { stdio: 'ignore' });
  let exited = false;
  core.on('exit', () => { exited = true; });
  const answers = () => new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: 19090, path: '/version', timeout: 500,
      headers: { Authorization: `Bearer ${secret}` } }, (res) => { res.resume(); resolve(res.statusCode === 200); });
    req.on('error', () => resolve(false));
    req.on('timeout', () => { req.destroy(); resolve(false); });
  });
  try {
    for (;;) {
      if (exited) throw new Error('sing-box alone exited before its API answered');
      if (await answers()) return Number(process.hrtime.bigint() - t0) / 1e6;
      if (Number(process.hrtime.bigint() - t0) > 10e9) throw new Error('sing-box alone: no API in 10 s');
      await w.sleep(5);
    }
  } finally {
    if (!exited) {
      const gone = new Promise((r) => core.on('exit', r));
      core.kill('SIGTERM');
      await gone;
    }
    fs.rmSync(file, { force: true });
  }
}

// The phases of the last connect in the application's log: from Connect's
// first line to the engine's ready start (ping and the helper's start with
// the core's readiness), and the system proxy switch after it; ms each.
// Marks, inside the page, the press of the power button and the first frame
// that shows 已连接: the time a user sees, without the driver's round trips
// and its 100 ms polling of the text.
const MARK_PRESS_TO_CONNECTED = `
  window.kvPressedAt = null; window.kvConnectedAt = null;
  document.getElementById('powerButton').addEventListener('click', () => { window.kvPressedAt = performance.now(); }, { capture: true, once: true });
  const status = document.getElementById('statusText');
  const seen = new MutationObserver(() => {
    if (status.textContent !== '已连接') return;
    seen.disconnect();
    requestAnimationFrame(() => { window.kvConnectedAt = performance.now(); });
  });
  seen.observe(status, { childList: true, characterData: true, subtree: true });`;

function connectPhases(logFile) {
  const at = (line) => {
    const m = line.match(/^\S+ (\d+):(\d+):(\d+\.\d+) /);
    return m ? (Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3])) * 1000 : NaN;
  };
  const lines = read(logFile).split('\n');
  const last = (prefix) => { for (let i = lines.length - 1; i >= 0; i--) if (lines[i].includes(prefix)) return at(lines[i]); return NaN; };
  const begun = last(' 连接：node='), ready = last(' 内核已就绪'), proxied = last(' 系统代理已设置');
  return { start: ready - begun, proxy: proxied - ready };
}

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return (sorted[(sorted.length - 1) >> 1] + sorted[sorted.length >> 1]) / 2;
};

// The controller alone, with the same helper (the window has gone by then).
function controller() {
  return new Promise((resolve) => {
    const bin = path.join(w.BUILD, 'bench/controller_memory');
    const proc = spawn(bin, [String(WINDOW_S)], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.on('error', (e) => resolve(`FAIL: ${bin}: ${e.message}\n`));
    proc.on('exit', () => resolve(out));
  });
}

async function main() {
  const helper = await w.startHelper();
  const app = await w.startApp();
  try {
    await app.pickNode('8443');
    await w.sleep(3000);
    await memoryAndCpu('idle, disconnected', helper, app.app.proc.pid, WINDOW_S);

    const times = [];
    const alone = [];
    const phases = [], outer = [];
    for (let i = 0; i < CONNECTS; i++) {
      await app.session.execute(MARK_PRESS_TO_CONNECTED);
      const t0 = process.hrtime.bigint();
      await app.click('#powerButton');
      await app.waitStatus('已连接', 30000);
      outer.push(Number(process.hrtime.bigint() - t0) / 1e6);
      times.push(await w.waitUntil('the painted 已连接', () => app.session.execute(
        'return window.kvConnectedAt === null ? null : window.kvConnectedAt - window.kvPressedAt;'), 5000));
      phases.push(connectPhases(app.logFile));
      const config = read(path.join(w.DATA, 'config.json'));
      if (i < CONNECTS - 1) {
        await app.click('#powerButton');
        await app.waitStatus('未连接', 15000);
        await w.sleep(500);
        if (config) alone.push(await coreAlone(config));
        await w.sleep(300);
      }
    }
    console.log(`connect to connected (press to the painted 已连接, timed in the page), ${CONNECTS} runs: ${times.map((t) => t.toFixed(0)).join(' ')} ms; ` +
      `median ${median(times).toFixed(0)} ms (target <= 600)`);
    console.log(`the same from the driver (WebDriver click to a read of the status text, read every 100 ms): ` +
      `${outer.map((t) => t.toFixed(0)).join(' ')} ms; median ${median(outer).toFixed(0)} ms`);
    if (alone.length) {
      console.log(`sing-box alone, spawn to its API's first answer (same configuration, between the connects), ${alone.length} runs: ` +
        `${alone.map((t) => t.toFixed(0)).join(' ')} ms; median ${median(alone).toFixed(0)} ms`);
      const start = median(phases.map((p) => p.start)), proxy = median(phases.map((p) => p.proxy));
      const budget = median(alone) + proxy + 50;
      console.log(`connect phases from the application's log, medians: ping + helper start with the core's readiness ${start.toFixed(0)} ms, ` +
        `system proxy switch ${proxy.toFixed(0)} ms; target: connect median <= core alone + proxy switch + 50 ms = ${budget.toFixed(0)} ms ` +
        `(${median(times) <= budget ? 'met' : 'missed'})`);
    }

    await w.sleep(3000);
    await memoryAndCpu('connected, no traffic', helper, app.app.proc.pid, WINDOW_S);
    const core = w.corePids()[0];
    console.log(`core (sing-box) RSS while connected: ${mb(memory(core).rss)} MB (not counted in the targets)`);

    // With traffic, the window in view and then hidden (unmapped, as when
    // minimised): a hidden window runs no traffic events in the page.
    const stopTraffic = w.trafficSource({ viaMixedPort: true });
    try {
      await w.sleep(3000);
      await memoryAndCpu('connected, traffic, window shown', helper, app.app.proc.pid, WINDOW_S);
      const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: app.display } }).toString().trim();
      const win = x('search', '--onlyvisible', '--name', '^云梭$').split('\n')[0];
      x('windowunmap', '--sync', win);
      await w.sleep(3000);
      await memoryAndCpu('connected, traffic, window hidden', helper, app.app.proc.pid, WINDOW_S);
      x('windowmap', '--sync', win);
    } finally {
      await stopTraffic();
    }
    await app.click('#powerButton');
    await app.waitStatus('未连接', 15000);
  } finally {
    await app.stop();
  }
  try {
    process.stdout.write(await controller());
    console.log(`helper after both runs: ${mem(memory(helper.pid))} (target <= 8 MB RSS)`);
  } finally {
    await w.stopProcess(helper);
  }
}

main().catch((e) => { console.log(`FAIL: ${e.stack || e.message}`); process.exit(1); });
