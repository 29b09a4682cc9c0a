// Full-system cases: the real window, helper, core and a proxy server on a
// test host. `node cases.js NAME`; run through tests/system/run.sh, which
// builds the world around it. Screenshots go to KORVALE_UI_ARTIFACTS.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const w = require('./world');
const { exited, within } = require('../ui/lib/harness');
const { answerDialog, windowsTitled } = require('../ui/lib/native_dialog');

const CONNECTED = '已连接';
const DISCONNECTED = '未连接';
const FAILED = '连接失败';
const CONFIRM = '请确认';  // the shell's question before quitting while connected
const TROJAN_PORT = '443';
const VLESS_PORT = '8443';

// Connects in the given mode with traffic flowing and checks that the window
// shows it: a download rate and a session total above zero.
async function connectWithTraffic(app, { tun, port }) {
  await app.pickNode(port);
  await app.click('#powerButton');
  await app.waitStatus(CONNECTED, 30000);
  const stopTraffic = w.trafficSource({ viaMixedPort: !tun });
  try {
    await w.waitUntil('traffic in the window', async () => {
      const down = await app.text('downRate');
      const total = await app.text('sessionTraffic');
      return /[1-9]/.test(down) && /[1-9]/.test(total) && { down, total };
    }, 15000);
  } finally {
    await stopTraffic();
  }
  assert.equal(w.corePids().length, 1, 'one core runs while connected');
}

// After a crash or a disconnect: no core left and every network service back
// exactly as before connecting (the stand-in's state, key for key).
async function assertRecovered(what, ms = 10000) {
  await w.waitUntil(`${what}: the core to be gone`, () => w.corePids().length === 0, ms);
  await w.waitUntil(`${what}: the proxy settings to be restored`, () => w.servicesNow() === w.servicesBefore(), ms);
  // The helper removes the backup right after the last service is restored.
  await w.waitUntil(`${what}: no backup left`, () => !fs.existsSync(path.join(w.DATA, 'proxy-backup.json')), ms);
}

// Fills the file system of `file` to its last byte.
function fillDisk(file) {
  const fd = fs.openSync(file, 'w');
  const block = Buffer.alloc(1 << 20, 120);
  try {
    for (let size = block.length; size >= 1; size = Math.floor(size / 2)) {
      for (;;) {
        try { fs.writeSync(fd, block, 0, size); } catch (e) { if (e.code === 'ENOSPC') break; throw e; }
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

const cases = {
  // System-proxy mode: the services point at the mixed port while connected.
  async proxy_mode(helper, app) {
    await connectWithTraffic(app, { tun: false, port: VLESS_PORT });
    const during = w.rawServices();
    for (const s of during) {
      assert.equal(s.web.server, '127.0.0.1', `${s.name} web proxy`);
      assert.equal(s.web.port, 7890);
      assert.equal(s.socks.enabled, true, `${s.name} SOCKS proxy`);
    }
    await app.screenshot('system-proxy-connected');
    await app.click('#powerButton');
    await app.waitStatus(DISCONNECTED);
    await assertRecovered('disconnect');
  },

  // TUN mode: all traffic through the TUN interface, no system proxy left
  // pointing at the absent mixed port.
  async tun_mode(helper, app) {
    await connectWithTraffic(app, { tun: true, port: TROJAN_PORT });
    for (const s of w.rawServices()) {
      assert.equal(s.web.enabled || s.secure.enabled || s.socks.enabled, false, `${s.name}: proxies off in TUN mode`);
    }
    await app.screenshot('tun-connected');
    await app.click('#powerButton');
    await app.waitStatus(DISCONNECTED);
    await assertRecovered('disconnect');
  },

  // The application dies: its watch connection drops and the helper stops the
  // core on its own 3 seconds later.
  async kill_app(helper, app) {
    await connectWithTraffic(app, { tun: false, port: VLESS_PORT });
    app.app.proc.kill('SIGKILL');
    await w.sleep(1500);
    assert.equal(w.corePids().length, 1, 'the core outlives the app for the grace period');
    await assertRecovered('app killed', 8000);
  },

  // The helper dies: its core ends with it, the window says that the system
  // proxy may still be in use, and the next helper puts the proxy back; the
  // application then connects once by itself.
  async kill_helper(helper, app) {
    await connectWithTraffic(app, { tun: false, port: VLESS_PORT });
    helper.kill('SIGKILL');
    await app.waitStatus(DISCONNECTED, 15000);
    await w.waitUntil('the banner', async () => (await app.errorText()) === '网络组件意外退出，系统代理可能仍在使用中', 15000);
    await w.waitUntil('the core to end with its helper', () => w.corePids().length === 0, 3000);
    const again = await w.startHelper();
    try {
      await app.waitStatus(CONNECTED, 40000);
      assert.equal(w.corePids().length, 1, 'one core after the automatic connect');
      await app.click('#powerButton');
      await app.waitStatus(DISCONNECTED);
      await assertRecovered('helper killed');
    } finally {
      await w.stopProcess(again);
    }
  },

  // The core dies: the helper's reaper restores the proxy; the application's
  // polls fail and it reports the lost connection.
  async kill_core(helper, app) {
    await connectWithTraffic(app, { tun: false, port: VLESS_PORT });
    for (const pid of w.corePids()) process.kill(pid, 'SIGKILL');
    await assertRecovered('core killed');
    await w.waitUntil('the error banner', async () => (await app.errorText()).startsWith('连接已断开：'), 25000);
    assert.equal(await app.status(), FAILED);
  },

  // The disk fills up while the core starts: the backup of the user's proxy
  // settings cannot be saved, so "proxy_on" switches nothing and the connect
  // fails with the reason; with room again, connecting works as ever.
  async disk_full_at_proxy_on(helper, app) {
    await app.pickNode(VLESS_PORT);
    // The core process exists once its configuration was written, and with a
    // core that waits three seconds before it runs, the switch-on comes at
    // least that much later: the disk is full by then however loaded the
    // machine (one second was not always enough at a load of 60).
    const started = w.slowCore(3);
    const filler = '/Library/filler';
    const fill = (async () => {
      await w.waitUntil('the core to start', () => fs.existsSync(started), 30000, 20);
      fillDisk(filler);
    })();
    await app.click('#powerButton');
    await fill;
    await app.waitStatus(FAILED, 30000);
    assert.match(await app.errorText(), /设置系统代理失败：保存代理设置失败：/);
    assert.equal(w.servicesNow(), w.servicesBefore(), 'a service was switched without a saved backup');
    for (const f of ['proxy-backup.json', 'proxy-backup.json.tmp']) {
      assert.equal(fs.existsSync(path.join(w.DATA, f)), false, `${f} after the failed save`);
    }
    await w.waitUntil('the core to be stopped', () => w.corePids().length === 0, 10000);

    fs.rmSync(filler);
    await app.click('#powerButton');
    await app.waitStatus(CONNECTED, 30000);
    assert.equal(w.rawServices()[0].web.server, '127.0.0.1');
    await app.click('#powerButton');
    await app.waitStatus(DISCONNECTED);
    await assertRecovered('disconnect after the disk had room again');
  },

  // Power loss while a save is under way: every process dies at once and the
  // files being written are cut short. Afterwards the helper restores the
  // proxy from the complete backup and the application starts from its last
  // complete state file.
  async power_loss(helper, app) {
    await connectWithTraffic(app, { tun: false, port: VLESS_PORT });
    const home = app.home;
    for (const pid of w.corePids()) process.kill(pid, 'SIGKILL');
    helper.kill('SIGKILL');
    app.app.proc.kill('SIGKILL');
    const backup = path.join(w.DATA, 'proxy-backup.json');
    fs.writeFileSync(`${backup}.tmp`, fs.readFileSync(backup).subarray(0, 17));
    const state = path.join(home, '.config/Korvale/state.json');
    const saved = JSON.parse(fs.readFileSync(state, 'utf8'));
    fs.writeFileSync(`${state}.tmp`, '{"settings": {"subscriptionURL": "http://tr');
    await w.sleep(200);
    const again = await w.startHelper();
    let next;
    try {
      await assertRecovered('power loss');
      // The application starts again from what the power loss left.
      next = await w.startApp({}, { configFrom: path.dirname(state) });
      await w.waitUntil('the saved node selected in the window', async () => {
        await next.tab('nodes');
        return (await next.selectedNodeId()) === saved.settings.selectedNodeID;
      }, 20000);
      await next.tab('home');
      assert.equal(await next.status(), DISCONNECTED);
      assert.equal(await next.errorText(), '');
      const links = await next.session.executeAsync(`const done = arguments[arguments.length - 1];
        window.korvale.App.GetState().then((v) => done(v.state.subscriptions.map((s) => s.url)), (e) => done(String(e)));`);
      assert.deepEqual(links, saved.subscriptions.map((s) => s.url), 'the subscription links of the last complete state');
      assert.equal(await next.session.execute('return document.querySelectorAll("#subscriptionList .sub-row").length;'), links.length);
      await next.screenshot('power-loss-restart');
    } finally {
      if (next) await next.stop();
      await w.stopProcess(again);
    }
  },

  // Quitting while connecting, by the page's 退出云梭 and by closing the
  // window, at moments that land while the helper starts a slow core, while
  // the core comes up, and once connected: when the program has gone, no core
  // runs and every service is as it was, before the helper's own idle stop
  // (3 s after the last watcher) could have tidied up.
  async quit_during_connecting(helper, first) {
    await first.stop();
    w.slowCore(1);
    for (const way of ['page', 'window']) {
      for (const delayMs of [300, 1500, 4000]) {
        const what = `quit by the ${way} ${delayMs} ms into connecting`;
        const app = await w.startApp();
        try {
          await app.pickNode(VLESS_PORT);
          await app.click('#powerButton');
          await w.sleep(delayMs);
          if (way === 'page') {
            // The button's own handler, at once: the connecting toast floats
            // over the button for a few seconds. Once connected it asks first.
            // The click may close the window before the script's result is
            // back ("Could not parse script result"); whether the program
            // ended is checked below.
            await app.session.execute('setTimeout(() => document.getElementById("quitButton").click(), 0); return true;')
              .catch((e) => { if (!/Could not parse script result/.test(e.message)) throw e; });
            await w.sleep(300);
            if ((await windowsTitled(app.display, CONFIRM)).length > 0) await answerDialog(app.display, CONFIRM, ['Return']);
          } else {
            await app.session.request('DELETE', '/window').catch(() => {});
          }
          const done = await within(exited(app.app.proc), 30000);
          assert.deepEqual(done, { code: 0, signal: null }, `${what}: the program did not end by itself`);
          await assertRecovered(what, 1000);
        } finally {
          app.session = null;
          await app.stop();
        }
      }
    }
  },
};

async function main() {
  const name = process.argv[2];
  const run = cases[name];
  if (!run) throw new Error(`unknown case ${name}; known: ${Object.keys(cases).join(', ')}`);
  const helper = await w.startHelper();
  let app;
  try {
    app = await w.startApp(name === 'tun_mode' ? { useTUN: true } : {});
    await run(helper, app);
    console.log(`PASS ${name}`);
  } catch (e) {
    const last = w.lastApp();
    if (last) await last.screenshot(`${name}-failure`).catch(() => {});
    console.log(`FAIL ${name}: ${e.stack || e.message}`);
    console.log(`--- helper stderr\n${helper.log()}`);
    if (app) console.log(`--- korvale (the case's first window)\n${app.app.out.text}`);
    if (last && last !== app) console.log(`--- korvale (the last window started)\n${last.app.out.text}`);
    process.exitCode = 1;
  } finally {
    if (app) await app.stop();
    await w.stopProcess(helper);
  }
}

main().catch((e) => { console.log(`FAIL: ${e.stack || e.message}`); process.exit(1); });
