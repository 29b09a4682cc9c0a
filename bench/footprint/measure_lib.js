// What bench/footprint's scripts share: the processes of a program and their
// memory, CPU and wake-ups from /proc, one X server, the bare window (the
// floor, painted two ways) and korvale's window, optionally under
// automation, the traffic source, hiding and showing windows.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { appEnv, freePort, stopProcess, sleep, startXvfb: harnessXvfb } = require('../../tests/ui/lib/harness');
const { newSession, raw } = require('../../tests/ui/lib/webdriver');

const BUILD = process.env.KV_BUILD;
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
function privateKinds(pid) {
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
  return kinds;  // kB
}

const privateByKind = (pid) => Object.entries(privateKinds(pid)).map(([k, v]) => `${k} ${mb(v)}`).join(', ');

const cpuTicks = (pid) => {
  const f = read(`/proc/${pid}/stat`);
  if (!f) return 0;
  const parts = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(parts[11]) + Number(parts[12]);
};

// Voluntary context switches of each of a process's threads: how often it
// woke up.
function wakeups(pid) {
  const out = new Map();
  try {
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) out.set(t, field(read(`/proc/${pid}/task/${t}/status`), 'voluntary_ctxt_switches'));
  } catch (e) { /* gone */ }
  return out;
}

// Wake-ups per second between two readings: threads alive at the end count
// from the first reading (or from 0 when they began later); threads that
// ended meanwhile are lost.
function wakeRate(before, pid, seconds) {
  let n = 0;
  for (const [t, v] of wakeups(pid)) n += v - (before.get(t) || 0);
  return n / seconds;
}

// One X server for the whole run, on a display number of its own (see the
// UI harness), kept across the windows that come and go on it.
const startXvfb = () => harnessXvfb({ noreset: true });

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
async function startWindow(display, { binary, args = [], home, env = {}, automationEnv, automated }) {
  const procs = [];
  const stop = async () => {
    if (win.session) await win.session.delete().catch(() => {});
    for (const p of procs.reverse()) await stopProcess(p);
    fs.rmSync(home, { recursive: true, force: true });
  };
  const win = { stop };
  const extra = { ...env };
  let inspectorPort;
  if (automated) {
    inspectorPort = await freePort();
    Object.assign(extra, automationEnv, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` });
  }
  // An undefined value removes the variable: the default-painted floor must
  // not inherit CPU painting from the environment.
  const full = appEnv(home, display, extra);
  for (const k of Object.keys(full)) if (full[k] === undefined) delete full[k];
  win.startedAt = Date.now();
  win.proc = spawn(binary, args, { env: full, stdio: ['ignore', 'pipe', 'pipe'] });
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

// The two floors: the bare window painted the engine's default way and
// painted with the CPU on one painting thread like korvale's shell
// (app/shell/shell_linux.cpp, useLeanWebProcess).
const FLOORS = [
  { key: 'bare', label: 'bare window', env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: undefined, WEBKIT_SKIA_CPU_PAINTING_THREADS: undefined } },
  { key: 'cpu', label: 'bare window, CPU painting', env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1', WEBKIT_SKIA_CPU_PAINTING_THREADS: '1' } },
];

function bareWindow(display, automated, floor, file = path.join(__dirname, 'bare.html')) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvale-footprint-bare-'));
  return startWindow(display, {
    binary: path.join(BUILD, 'bench/bare_window'),
    args: [String(WIDTH), String(HEIGHT), file],
    home, automated, env: floor.env, automationEnv: { BARE_WINDOW_AUTOMATION: '1' },
  });
}

const bareWindows = (display, automated) => Promise.all(FLOORS.map((f) => bareWindow(display, automated, f)));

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

// Hides (unmaps, as a minimised window is) or shows again each program's
// window; xdotool finds a window by the _NET_WM_PID that GTK sets.
function mapWindows(display, wins, shown) {
  const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } }).toString().trim();
  for (const w of wins) {
    const ids = x('search', ...(shown ? [] : ['--onlyvisible']), '--pid', String(w.proc.pid)).split('\n').filter(Boolean);
    for (const id of ids) x(shown ? 'windowmap' : 'windowunmap', '--sync', id);
  }
}

// A pointer click at `point` (CSS pixels of the page, which fills the
// window) in `win`'s window, raised above the others first (the X server
// has no window manager: all windows sit at the same place).
function clickAt(display, win, [x, y]) {
  const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } }).toString().trim();
  const id = xdo('search', '--onlyvisible', '--pid', String(win.proc.pid)).split('\n')[0];
  xdo('windowraise', id);
  xdo('mousemove', '--sync', '--window', id, String(Math.round(x)), String(Math.round(y)));
  xdo('click', '1');
}

const threadName = (pid, tid) => read(`/proc/${pid}/task/${tid}/comm`).trim() || tid;

// Hides the windows of `entries` ({ label, win }), lets them settle, prints
// each program's wake-ups per second over `seconds`, per process and per
// thread (by name: where they come from), runs `whileHidden` (if given) and
// shows the windows again.
async function hiddenWakeups(display, entries, seconds, whileHidden) {
  const wins = entries.map((e) => e.win);
  mapWindows(display, wins, false);
  await sleep(3000);
  const groups = entries.map(({ win }) => [win.proc.pid, ...descendants(win.proc.pid)]);
  const before = groups.map((pids) => pids.map(wakeups));
  await sleep(seconds * 1000);
  for (const [g, { label }] of entries.entries()) {
    const rates = groups[g].map((p, i) => `${comm(p)} ${wakeRate(before[g][i], p, seconds).toFixed(1)}`);
    console.log(`${label.padEnd(44)} wake-ups per second over ${seconds} s: ${rates.join(', ')}`);
    const threads = groups[g].flatMap((p, i) => [...wakeups(p)].map(([t, v]) => [`${comm(p)}/${threadName(p, t)}`, (v - (before[g][i].get(t) || 0)) / seconds]))
      .filter(([, r]) => r > 0).sort((a, b) => b[1] - a[1]);
    if (threads.length) console.log(`${''.padEnd(44)} by thread: ${threads.map(([n, r]) => `${n} ${r.toFixed(1)}`).join(', ')}`);
  }
  if (whileHidden) await whileHidden();
  mapWindows(display, wins, true);
}

module.exports = {
  read, field, comm, mb, descendants, memory, privateKinds, privateByKind, cpuTicks, wakeups, wakeRate,
  startXvfb, waitFor, FLOORS, bareWindow, bareWindows, korvaleWindow, trafficSource, mapWindows,
  hiddenWakeups, clickAt,
};
