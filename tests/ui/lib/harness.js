// Starts the real korvale window for a UI test: a private X server (Xvfb on a
// display it picks itself), the program with a temporary home and test
// automation switched on, and WebKitWebDriver attached to it. Everything a
// test starts is stopped by its teardown; nothing is shared between test
// files, so they run in parallel.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { newSession, raw } = require('./webdriver');
const { threadDump } = require('./thread_dump');

const BINARY = process.env.KORVALE_BINARY;
const ARTIFACTS = process.env.KORVALE_UI_ARTIFACTS || path.join(os.tmpdir(), 'korvale-ui-artifacts');

// A port nothing listens on now, and one this process has not handed out
// before: a port is often bound only later (the inspector's, by the window),
// and the kernel may offer a port again once its probe has closed.
const issuedPorts = new Set();
function probePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}
async function freePort() {
  for (;;) {
    const port = await probePort();
    if (!issuedPorts.has(port)) {
      issuedPorts.add(port);
      return port;
    }
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `promise`, or null when it has not settled within `ms` (the timer is
// cleared, so it never keeps the test process alive).
function within(promise, ms) {
  let timer;
  const limit = new Promise((r) => { timer = setTimeout(() => r(null), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Writes `data` under the artefacts directory; returns the file's path.
function saveArtifact(name, data) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  fs.writeFileSync(file, data);
  return file;
}

// Output of a child, kept for assertions and for the failure message.
function collect(proc) {
  const out = { text: '' };
  for (const stream of [proc.stdout, proc.stderr]) {
    if (stream) stream.on('data', (d) => { out.text += d.toString(); });
  }
  return out;
}

function exited(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) {
    return Promise.resolve({ code: proc.exitCode, signal: proc.signalCode });
  }
  return new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
}

// Ends `proc` (SIGTERM, then SIGKILL) and lets go of its pipes, which the
// web engine's helper processes may still hold open for a while.
async function stopProcess(proc, graceMs = 3000) {
  if (!proc) return;
  if (proc.exitCode === null && proc.signalCode === null) {
    proc.kill('SIGTERM');
    const done = await within(exited(proc), graceMs);
    if (!done) {
      proc.kill('SIGKILL');
      await exited(proc);
    }
  }
  for (const stream of proc.stdio || []) {
    if (stream) stream.destroy();
  }
}

// Display numbers. Left to choose one itself (-displayfd without a number),
// Xvfb looks only at the sockets of its own network namespace, and when a
// lower number is still held there (the previous window's server going
// away) it now and then comes up accepting clients it never reads: the
// window then waits in XOpenDisplay for good (seen about once in 300 starts
// beside other windows; the window's stacks ended in xcb_connect_to_fd, the
// server's in an idle poll with the connection's 12 bytes unread). So each
// server is told a number that no other server of these tests on this
// machine holds, reserved by a file in a directory that every namespace
// shares (as /tmp/.X11-unix is), and freed when the server ends.
const DISPLAY_LOCKS = '/tmp/.korvale-x-displays';
const processAlive = (pid) => Number.isInteger(pid) && pid > 0 && fs.existsSync(`/proc/${pid}`);

function reserveDisplay() {
  fs.mkdirSync(DISPLAY_LOCKS, { recursive: true });
  for (let attempt = 0; attempt < 500; attempt++) {
    // Well above the numbers that servers choosing for themselves take.
    const n = 100 + Math.floor(Math.random() * 9900);
    const file = path.join(DISPLAY_LOCKS, String(n));
    try {
      fs.writeFileSync(file, `${process.pid}\n`, { flag: 'wx' });
      return { n, release: () => fs.rmSync(file, { force: true }) };
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      // A reservation whose test process has gone (killed by a time limit)
      // is taken back for a later attempt.
      let owner = 0;
      try { owner = Number(fs.readFileSync(file, 'utf8')); } catch (err) { /* just removed */ }
      if (owner && !processAlive(owner)) fs.rmSync(file, { force: true });
    }
  }
  throw new Error(`no free X display number in ${DISPLAY_LOCKS}`);
}

// Xvfb compiles its keymap with xkbcomp at start; with many servers starting
// at once that step now and then fails ("XKB: Failed to compile keymap") and
// the server exits. A number some other server took meanwhile fails too
// ("Cannot establish any listening sockets"). Such a start is tried again,
// twice at most.
// `noreset`: the server stays as it is when its last client leaves (by
// default it resets, and a program starting during the reset hangs), for a
// caller that starts and ends windows one after another on one server.
async function startXvfb({ noreset = false } = {}, attempt = 1) {
  try {
    return await startXvfbOnce(noreset);
  } catch (e) {
    if (attempt < 3 && /Failed to compile keymap|Cannot establish any listening sockets/.test(e.message)) {
      return startXvfb({ noreset }, attempt + 1);
    }
    throw e;
  }
}

async function startXvfbOnce(noreset) {
  const { n, release } = reserveDisplay();
  // -displayfd: Xvfb writes the number to fd 3 once it accepts clients.
  const args = [`:${n}`, '-displayfd', '3', ...(noreset ? ['-noreset'] : []), '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'];
  const proc = spawn('Xvfb', args, {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  proc.once('exit', release);
  proc.once('error', release);
  const log = collect(proc);
  const display = await new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');  // it would hold its number
      reject(new Error(`Xvfb did not start: ${log.text}`));
    }, 30000);
    proc.stdio[3].on('data', (d) => {
      buf += d.toString();
      if (buf.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${buf.trim()}`);
      }
    });
    proc.once('exit', () => reject(new Error(`Xvfb exited: ${log.text}`)));
  });
  return { proc, display };
}

// The environment of a korvale run: a home of its own, so the state file, the
// log and the single-instance lock are the test's alone.
function appEnv(home, display, extra = {}) {
  const env = { ...process.env };
  for (const k of ['XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'TMPDIR',
    'KORVALE_BUNDLE_RESOURCES', 'WAYLAND_DISPLAY', 'WEBKIT_INSPECTOR_SERVER']) {
    delete env[k];
  }
  const runtime = path.join(home, 'run');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return {
    ...env,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    DISPLAY: display,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    ...extra,
  };
}

function spawnKorvale(env, binary = BINARY) {
  if (!binary) throw new Error('KORVALE_BINARY is not set (run the UI tests through ctest -L ui)');
  const proc = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = collect(proc);
  return { proc, out };
}

async function waitForDriver(base, driver, log) {
  const end = Date.now() + 30000;
  for (;;) {
    try {
      const status = await raw('GET', `${base}/status`, undefined, 2000);
      if (status) return;
    } catch (e) {
      // not listening yet
    }
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log.text}`);
    if (Date.now() > end) throw new Error(`WebKitWebDriver did not answer: ${log.text}`);
    await sleep(100);
  }
}

// Starts everything and returns a context:
//   session      the WebDriver session on the application's window
//   app          { proc, out } of the korvale process (out.text: its log on stderr)
//   home         its home directory; logFile the path of its log
//   env          its environment (to start a second instance, for instance)
//   screenshot(name)  saves a PNG under the artefacts directory, returns its path
//   stop()       ends the session and every process
// `options.env` adds variables to the program's environment; `options.setupHome`
// (home) => void prepares files before the start. A window that gives no
// session within `options.sessionWaitMs` (60 s) fails the start with the
// stacks of its threads; `options.binary` runs another program in its place
// (the harness's own test).
async function startKorvale(options = {}) {
  const ctx = { procs: [] };
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvale-ui-'));
  ctx.home = home;
  ctx.logFile = path.join(home, '.local', 'state', 'Korvale', 'korvale.log');
  ctx.stop = async () => {
    if (ctx.session) await ctx.session.delete().catch(() => {});
    for (const p of ctx.procs.reverse()) await stopProcess(p);
    if (!process.env.KORVALE_UI_KEEP_HOME) fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    if (options.setupHome) options.setupHome(home);
    const xvfb = await startXvfb();
    ctx.procs.push(xvfb.proc);
    ctx.display = xvfb.display;

    const inspectorPort = await freePort();
    ctx.env = appEnv(home, xvfb.display, {
      KORVALE_TEST_AUTOMATION: '1',
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
      ...(options.env || {}),
    });
    ctx.app = spawnKorvale(ctx.env, options.binary);
    ctx.procs.push(ctx.app.proc);

    const driverPort = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
      env: { ...process.env, DISPLAY: xvfb.display },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const driverLog = collect(driver);
    ctx.procs.push(driver);
    const base = `http://127.0.0.1:${driverPort}`;
    // The stacks of the window, its web engine and its X server, kept as an
    // artefact too; `what` names the moment ("start", "window").
    const dumpStuck = async (what = 'start') => {
      const threads = await threadDump([ctx.app.proc.pid, xvfb.proc.pid]);
      saveArtifact(`stuck-${what}-${ctx.app.proc.pid}-threads.txt`, threads);
      return threads;
    };
    await waitForDriver(base, driver, driverLog);

    // The program opens its inspector port only once it is up; retry until
    // then. Starting the web engine takes several seconds on a loaded machine.
    const end = Date.now() + (options.sessionWaitMs || 60000);
    for (;;) {
      try {
        ctx.session = await newSession(base, {}, Math.min(30000, Math.max(1000, end - Date.now())));
        break;
      } catch (e) {
        if (ctx.app.proc.exitCode !== null) throw new Error(`korvale exited early: ${ctx.app.out.text}`);
        if (Date.now() > end) {
          // A window that never answers: its stacks, its web engine's and
          // its X server's say where it waits, before stop() kills them.
          const threads = await dumpStuck();
          throw new Error(`no WebDriver session: ${e.message}\n${driverLog.text}\n${ctx.app.out.text}\n${threads}`);
        }
        await sleep(200);
      }
    }
    ctx.session.describeStuck = () => dumpStuck('window');
    ctx.screenshot = async (name) => saveArtifact(`${name}.png`, await ctx.session.screenshot());
    return ctx;
  } catch (e) {
    await ctx.stop();
    throw e;
  }
}

module.exports = {
  startKorvale, startXvfb, spawnKorvale, appEnv, freePort, exited, stopProcess, sleep, within, ARTIFACTS,
};
