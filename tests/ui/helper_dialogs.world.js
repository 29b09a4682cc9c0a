// Installing and uninstalling the helper on the real window, with the window's
// native dialogs answered through the X server as a user would. The install
// script of this test starts the real helper on the demo world's /Library
// (where the window looks for the helper's socket); the uninstall script
// stops it. Both run through our osascript stand-in. Runs inside the demo
// world (run-connected.sh BUILD helper_dialogs.world.js).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const w = require('../system/world');
const { startKorvale } = require('./lib/harness');
const { seedState, steps } = require('./lib/page');
const { answerDialog, waitForDialog, waitDialogGone, windowsTitled } = require('./lib/native_dialog');
const { resourceDir, shellWord } = require('./lib/admin_scripts');

const INSTALL = '安装网络组件';
const UNINSTALL = '卸载网络组件';
const uid = String(process.getuid());

const pingOk = () => w.helperCall('ping').then((r) => r.ok === true, () => false);

test.describe('the helper from the window', () => {
  let res;
  let pidFile;
  let k;
  let p;
  const helperPid = () => (fs.existsSync(pidFile) ? Number(fs.readFileSync(pidFile, 'utf8')) : 0);

  test.before(async () => {
    assert.equal(await pingOk(), false, 'no helper runs before the test installs one');
    // A Mac where the helper was never installed: the demo world leaves the
    // file the install script writes, which would mark it installed.
    fs.rmSync(path.join(w.DATA, 'allowed-uid'), { force: true });
    const helper = path.join(w.BUILD, 'cmd/korvale-helper/korvale-helper');
    res = resourceDir({
      // what the real script does, reduced to what this machine needs: the
      // allowed user, then the daemon (launchd's part), detached from the runner
      install: [
        `printf '%s\\n' "$1" > ${shellWord(path.join(w.DATA, 'allowed-uid'))}`,
        `setsid ${shellWord(helper)} </dev/null >/dev/null 2>&1 &`,
        `echo $! > "$(dirname "$0")/helper.pid"`,
      ].join('\n'),
      uninstall: [
        'pid=$(cat "$(dirname "$0")/helper.pid") || exit 1',
        'kill -TERM "$pid"',
        'while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done',
        'rm -f "$(dirname "$0")/helper.pid"',
        // as the real script does: nothing says the helper is installed
        `rm -f ${shellWord(path.join(w.DATA, 'allowed-uid'))}`,
      ].join('\n'),
    });
    pidFile = path.join(res.dir, 'helper.pid');
    k = await startKorvale({
      env: { KORVALE_BUNDLE_RESOURCES: res.dir },
      setupHome: (home) => seedState(home, { subscriptionURL: process.env.KV_SUB_URL, latencyTestURL: process.env.KV_CHECK_URL }),
    });
    await k.session.setTimeouts({ script: 60000 });
    p = steps(k.session);
    await p.waitFor('the subscription nodes', () => p.js('return document.querySelectorAll(".node-row").length > 0;'), 30000);
    await p.waitText('helperStatus', '未安装');
    assert.equal(await p.visible('#helperUninstall'), false);
  });
  test.after(async () => {
    if (k) await k.stop();
    const pid = pidFile && helperPid();
    if (pid) {
      try { process.kill(pid, 'SIGTERM'); } catch (e) { /* gone already */ }
      await w.waitUntil('the helper to end', async () => !(await pingOk()), 10000).catch(() => {});
    }
    if (res) res.remove();
  });

  test('connecting accepts the install prompt: the script starts the helper, then it connects', async () => {
    await p.tab('home');
    await p.watchToasts();
    await p.click('#powerButton');
    await answerDialog(k.display, INSTALL, ['Return']); // 安装 is the default
    await p.waitText('statusText', '已连接', 40000);
    await p.waitToast('已连接，可以开始上网了');
    assert.deepEqual(res.installRuns(), [uid], 'one run, with the user id');
    assert.equal(fs.readFileSync(path.join(w.DATA, 'allowed-uid'), 'utf8').trim(), uid);
    assert.equal(await pingOk(), true);
    assert.equal(w.corePids().length, 1);
    assert.equal(await p.banner(), null);
    await p.tab('settings');
    await p.waitText('helperStatus', '已安装并授权');
    assert.equal(await p.visible('#helperUninstall'), true);
  });

  // Declining the confirmation runs no script, shows only a toast, and keeps
  // the helper. Return takes the default button, which is 取消.
  for (const [how, keys] of [['with Return (the default, 取消)', ['Return']], ['with Escape', ['Escape']]]) {
    test(`declining the uninstall ${how}`, async () => {
      await p.tab('settings');
      const wasConnected = (await p.text('statusText')) === '已连接';
      await p.watchToasts();
      await p.click('#helperUninstall');
      await waitForDialog(k.display, UNINSTALL);
      if (wasConnected) {
        // it disconnects before asking
        await w.waitUntil('the core to stop', () => w.corePids().length === 0, 10000);
        assert.equal((await p.view()).status, 'disconnected');
      }
      await answerDialog(k.display, UNINSTALL, keys);
      await waitDialogGone(k.display, UNINSTALL);
      await p.waitToast('已取消卸载');
      assert.equal(await p.banner(), null, 'a declined uninstall is no failure');
      assert.deepEqual(res.uninstallRuns(), []);
      assert.equal(await pingOk(), true, 'the helper still answers');
      assert.equal(await p.text('helperStatus'), '已安装并授权');
      assert.equal(await p.text('statusText'), '未连接');
    });
  }

  test('accepting the uninstall runs the script; the page shows the helper gone', async () => {
    await p.tab('settings');
    await p.watchToasts();
    await p.click('#helperUninstall');
    // the focus starts on the default, 取消; Tab moves it to 卸载
    await answerDialog(k.display, UNINSTALL, ['Tab', 'Return']);
    await p.waitToast('网络组件已卸载', 20000);
    assert.deepEqual(res.uninstallRuns(), ['']);
    assert.equal(await pingOk(), false);
    await p.waitText('helperStatus', '未安装');
    assert.equal(await p.visible('#helperUninstall'), false);
    assert.equal(await p.text('helperInstall'), '安装');
    assert.equal(await p.banner(), null);
  });

  test('installing from the settings page asks nothing and runs the script', async () => {
    await p.tab('settings');
    await p.watchToasts();
    await p.click('#helperInstall');
    await p.waitToast('网络组件已安装', 30000);
    assert.deepEqual(await windowsTitled(k.display, INSTALL), [], 'no prompt for an install the user asked for');
    assert.deepEqual(res.installRuns(), [uid, uid]);
    assert.equal(await pingOk(), true);
    await p.waitText('helperStatus', '已安装并授权');
    assert.equal(await p.text('helperInstall'), '重新安装');
    assert.equal(await p.visible('#helperUninstall'), true);
    assert.equal(await p.banner(), null);
  });
});
