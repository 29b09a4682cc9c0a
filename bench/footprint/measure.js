// The window's footprint beside a bare WebKitGTK window (bench/footprint.sh
// runs this inside the demo world). In one run, on one X server, with the
// same environment for both programs:
//
//   bare       bench/footprint/bare_window: a default web view of korvale's
//              window size showing bare.html (a few Chinese words and one
//              emoji flag, so it loads the fonts a Chinese interface needs)
//   korvale    idle and disconnected, connected without traffic, connected
//              with traffic (one 96 KB download every 300 ms)
//
// first without automation (the windows as a user meets them; korvale idle
// only, since nothing can click), then with automation and a WebDriver
// session attached to both (the clicks need it). Per state: PSS, USS and RSS
// summed over the program and every process under it (the web and network
// processes), from /proc/PID/smaps_rollup, and CPU over the window. The bare
// window is measured again at the end, so drift of PSS (other programs on the
// machine mapping the same libraries lower it) shows.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { appEnv, freePort, stopProcess, sleep } = require('../../tests/ui/lib/harness');
const { newSession, raw } = require('../../tests/ui/lib/webdriver');

const BUILD = process.env.KV_BUILD;
const TICK = 100; // clock ticks per second (getconf CLK_TCK on Linux)
const WINDOW_S = Number(process.env.KV_BENCH_SECONDS || 30);
const SETTLE_MS = 10000;
const WIDTH = 430; // korvale's window (app/startup.cpp WindowSettings)
const HEIGHT = 800;

const read = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch (e) { return ''; } };
const field = (text, key) => { const m = text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')); return m ? Number(m[1]) : 0; };
const comm = (pid) => read(`/proc/${pid}/comm`).trim() || String(pid);
const mb = (k) => (k / 1024).toFixed(1);

function descendants(pid) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const stat = read(`/proc/${d}/stat`);
    if (!stat) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (ppid === pid) out.push(Number(d), ...descendants(Number(d)));
  }
  return out;
}

function memory(pid) {
  const roll = read(`/proc/${pid}/smaps_rollup`);
  return {
    pss: field(roll, 'Pss'),
    uss: field(roll, 'Private_Clean') + field(roll, 'Private_Dirty'),
    rss: field(roll, 'Rss'),
  };
}

// Where a process's private memory is, by kind of mapping: heaps (malloc
// arenas, JavaScriptCore's and WebCore's heaps, the painting buffers),
// Mesa's GL (llvmpipe), WebKit's and JavaScriptCore's code and data, fonts,
// shared memory (buffers passed between processes), everything else.
function privateByKind(pid) {
  const kinds = { heap: 0, mesa: 0, webkit: 0, jsc: 0, fonts: 0, shm: 0, other: 0 };
  let kind = 'other';
  for (const line of read(`/proc/${pid}/smaps`).split('\n')) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      const name = head[1];
      if (name === '' || name === '[heap]' || name.startsWith('[anon')) kind = 'heap';
      else if (/libLLVM|dri\/|libgallium|libGL|libEGL|libgbm/.test(name)) kind = 'mesa';
      else if (/libwebkit2gtk/.test(name)) kind = 'webkit';
      else if (/libjavascriptcoregtk/.test(name)) kind = 'jsc';
      else if (/\/fonts\//.test(name)) kind = 'fonts';
      else if (/^\/memfd:|^\/dev\/shm|SYSV/.test(name)) kind = 'shm';
      else kind = 'other';
      continue;
    }
    const m = line.match(/^Private_(?:Clean|Dirty):\s+(\d+)/);
    if (m) kinds[kind] += Number(m[1]);
  }
  return Object.entries(kinds).map(([k, v]) => `${k} ${mb(v)}`).join(', ');
}

const cpuTicks = (pid) => {
  const f = read(`/proc/${pid}/stat`);
  if (!f) return 0;
  const parts = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(parts[11]) + Number(parts[12]);
};

// CPU of each program and its processes over the same WINDOW_S, then the
// memory of all of them at the same moment: PSS divides a page shared with
// other processes among them, so programs compared are sampled together.
async function measure(entries) {
  const groups = entries.map(({ pid }) => [pid, ...descendants(pid)]);
  const before = groups.map((pids) => pids.map(cpuTicks));
  await sleep(WINDOW_S * 1000);
  return entries.map(({ label }, g) => {
    const pids = groups[g];
    const cpu = pids.map((p, i) => (cpuTicks(p) - before[g][i]) / TICK / WINDOW_S * 100);
    const mems = pids.map(memory);
    const total = mems.reduce((a, m) => ({ pss: a.pss + m.pss, uss: a.uss + m.uss, rss: a.rss + m.rss }), { pss: 0, uss: 0, rss: 0 });
    const cpuTotal = cpu.reduce((a, c) => a + c, 0);
    const parts = pids.map((p, i) => `${comm(p)} ${mb(mems[i].pss)}/${mb(mems[i].uss)}`).join(', ');
    console.log(`${label.padEnd(40)} PSS ${mb(total.pss).padStart(6)} MB  USS ${mb(total.uss).padStart(6)} MB  ` +
      `RSS ${mb(total.rss).padStart(6)} MB  CPU ${cpuTotal.toFixed(2).padStart(5)} %  (PSS/USS MB: ${parts})`);
    const web = pids.find((p) => comm(p).startsWith('WebKitWebProces'));
    if (web) console.log(`${''.padEnd(40)} web process private MB: ${privateByKind(web)}`);
    return { pss: total.pss, uss: total.uss, cpu: cpuTotal };
  });
}

// One X server for the whole run. -noreset: by default the server resets
// when its last client leaves, and a program starting during the reset hangs.
async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let buf = '';
  proc.stdio[3].on('data', (d) => { buf += d; });
  await waitFor('Xvfb', () => buf.includes('\n'));
  return { proc, display: `:${buf.trim()}` };
}

function collect(proc) {
  const out = { text: '' };
  for (const s of [proc.stdout, proc.stderr]) if (s) s.on('data', (d) => { out.text += d; });
  return out;
}

async function waitFor(description, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try { if (await fn()) return; } catch (e) { /* not yet */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${description}`);
    await sleep(200);
  }
}

// One program on the shared display, with a home of its own, optionally
// under automation with a WebDriver session. Returns { proc, session, stop }.
async function startWindow(display, { binary, args = [], home, automationEnv, automated }) {
  const procs = [];
  const stop = async () => {
    if (win.session) await win.session.delete().catch(() => {});
    for (const p of procs.reverse()) await stopProcess(p);
    fs.rmSync(home, { recursive: true, force: true });
  };
  const win = { stop };
  const extra = {};
  let inspectorPort;
  if (automated) {
    inspectorPort = await freePort();
    Object.assign(extra, automationEnv, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` });
  }
  win.proc = spawn(binary, args, { env: appEnv(home, display, extra), stdio: ['ignore', 'pipe', 'pipe'] });
  win.out = collect(win.proc);
  procs.push(win.proc);
  if (!automated) return win;
  try {
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${inspectorPort}`], {
      env: { ...process.env, DISPLAY: display }, stdio: 'ignore',
    });
    procs.push(driver);
    const base = `http://127.0.0.1:${port}`;
    await waitFor('WebKitWebDriver', async () => raw('GET', `${base}/status`, undefined, 2000));
    await waitFor('a WebDriver session', async () => {
      if (win.proc.exitCode !== null) throw new Error(`${binary} exited: ${win.out.text}`);
      win.session = await newSession(base, {});
      return true;
    }, 60000);
  } catch (e) {
    await stop();
    throw e;
  }
  return win;
}

function bareWindow(display, automated) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvale-footprint-bare-'));
  return startWindow(display, {
    binary: path.join(BUILD, 'bench/bare_window'),
    args: [String(WIDTH), String(HEIGHT), path.join(__dirname, 'bare.html')],
    home, automated, automationEnv: { BARE_WINDOW_AUTOMATION: '1' },
  });
}

function korvaleWindow(display, automated) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvale-footprint-'));
  fs.mkdirSync(path.join(home, '.config/Korvale'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config/Korvale/state.json'),
    JSON.stringify({ settings: { subscriptionURL: process.env.KV_SUB_URL, mode: 'rule' } }, null, 2));
  return startWindow(display, {
    binary: path.join(BUILD, 'app/korvale'), home, automated, automationEnv: { KORVALE_TEST_AUTOMATION: '1' },
  });
}

function trafficSource() {
  let stopped = false;
  const loop = (async () => {
    while (!stopped) {
      const args = ['-s', '-o', '/dev/null', '--max-time', '4', '-x', 'http://127.0.0.1:7890',
        `http://${process.env.KV_TARGET_ADDR}/blob?kb=96`];
      await new Promise((r) => spawn('curl', args, { stdio: 'ignore' }).on('exit', r));
      await sleep(300);
    }
  })();
  return async () => { stopped = true; await loop; };
}

const ratio = (k, b) => `PSS ${(k.pss / b.pss).toFixed(2)}x (${mb(k.pss)} / ${mb(b.pss)} MB), ` +
  `USS ${(k.uss / b.uss).toFixed(2)}x (${mb(k.uss)} / ${mb(b.uss)} MB)`;

// Both windows as a user meets them: nothing drives them, so korvale is
// idle and disconnected once its start-up refresh has listed the nodes.
async function withoutAutomation(display) {
  const bare = await bareWindow(display, false);
  const korvale = await korvaleWindow(display, false);
  try {
    await waitFor('the bare page', () => bare.out.text.includes('loaded'));
    await waitFor('the start-up refresh', () => korvale.out.text.includes('更新订阅成功'));
    await sleep(SETTLE_MS);
    const [b, k] = await measure([
      { label: 'bare window', pid: bare.proc.pid },
      { label: 'korvale, idle, disconnected', pid: korvale.proc.pid }]);
    return { idle: ratio(k, b) };
  } finally {
    await korvale.stop();
    await bare.stop();
  }
}

// Both under automation with a WebDriver session (the clicks need it):
// korvale idle, connected without traffic and with traffic.
async function withAutomation(display) {
  const bare = await bareWindow(display, true);
  const korvale = await korvaleWindow(display, true);
  const s = korvale.session;
  const click = async (css) => s.click(await s.find(css));
  const status = () => s.execute('return document.getElementById("statusText").textContent;');
  const pair = async (state) => {
    const [b, k] = await measure([
      { label: 'bare window (automation)', pid: bare.proc.pid },
      { label: `korvale, ${state} (automation)`, pid: korvale.proc.pid }]);
    return ratio(k, b);
  };
  const out = {};
  try {
    await waitFor('the bare page', () => bare.out.text.includes('loaded'));
    const node = '.node-row[data-id*="|8443|"] .node-select';
    await click('.tab[data-page="nodes"]');
    await waitFor('the nodes', () => s.execute(`return document.querySelector(${JSON.stringify(node)}) !== null;`));
    await click(node);
    await click('.tab[data-page="home"]');
    await sleep(SETTLE_MS);
    out.idle = await pair('idle, disconnected');
    await click('#powerButton');
    await waitFor('the connection', async () => (await status()) === '已连接');
    await sleep(SETTLE_MS);
    out.connected = await pair('connected, no traffic');
    const stopTraffic = trafficSource();
    try {
      await sleep(SETTLE_MS);
      out.traffic = await pair('connected, traffic');
    } finally {
      await stopTraffic();
    }
    await click('#powerButton');
    await waitFor('the disconnection', async () => (await status()) === '未连接');
  } finally {
    await korvale.stop();
    await bare.stop();
  }
  return out;
}

async function main() {
  const xvfb = await startXvfb();
  const helper = spawn(path.join(BUILD, 'cmd/korvale-helper/korvale-helper'), [], { stdio: 'ignore' });
  try {
    await waitFor('the helper', () => fs.existsSync(path.join(process.env.KV_DATA, 'helper.sock')));
    const plain = await withoutAutomation(xvfb.display);
    const auto = await withAutomation(xvfb.display);
    console.log('');
    console.log(`korvale / bare, idle, disconnected:               ${plain.idle} (target <= 1.15x PSS)`);
    console.log(`korvale / bare, idle, disconnected (automation):  ${auto.idle}`);
    console.log(`korvale / bare, connected, no traffic (automation): ${auto.connected} (target <= 1.15x PSS)`);
    console.log(`korvale / bare, connected, traffic (automation):  ${auto.traffic} (target <= 1.15x PSS)`);
  } finally {
    await stopProcess(helper);
    await stopProcess(xvfb.proc);
  }
}

main().catch((e) => { console.log(`FAIL: ${e.stack || e.message}`); process.exit(1); });
