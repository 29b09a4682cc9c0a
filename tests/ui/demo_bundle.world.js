// The window run as the demo runs it (demo/bundle.sh): its resource directory
// is a bundle laid out as on a Mac, with the real install and uninstall
// scripts of packaging/macos, which install the real helper as a launchd job
// (our launchctl stand-in) on the demo world's /Library. 安装, 重新安装 and
// 卸载 in 设置 must each do what they say, through the window's own dialogs.
// Runs inside the demo world (run-connected.sh BUILD demo_bundle.world.js).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const w = require('../system/world');
const { startKorvale } = require('./lib/harness');
const { seedState, steps } = require('./lib/page');
const { answerDialog } = require('./lib/native_dialog');

const ROOT = path.join(__dirname, '..', '..');
const JOBS = path.join(process.env.KV_WORK, 'jobs');
const HELPER = '/Library/PrivilegedHelperTools/com.korvale.helper';

// A function of demo/bundle.sh, run in this namespace as the demo runs it.
function bundleStep(...words) {
  return execFileSync('bash', ['-c', `source "$KV_ROOT/demo/bundle.sh" && "$@"`, 'bundle', ...words],
    { encoding: 'utf8', env: { ...process.env, KV_ROOT: ROOT } }).trim();
}

const pingOk = () => w.helperCall('ping').then((r) => r.ok === true, () => false);

test.describe('the demo bundle: the real install and uninstall scripts', () => {
  let resources;
  let k;
  let p;

  test.before(async () => {
    assert.equal(await pingOk(), false, 'no helper runs before the test installs one');
    // A Mac where the helper was never installed: the demo world leaves the
    // file the install script writes, which would mark it installed.
    fs.rmSync(path.join(w.DATA, 'allowed-uid'), { force: true });
    bundleStep('mac_layout', w.BUILD);
    resources = bundleStep('bundle_resources', w.BUILD);
    assert.ok(path.isAbsolute(resources), `an absolute resource directory: ${resources}`);
    for (const script of ['install-helper.sh', 'uninstall-helper.sh']) {
      assert.equal(fs.realpathSync(path.join(resources, script)), path.join(fs.realpathSync(ROOT), 'packaging/macos', script));
    }
    k = await startKorvale({
      env: { KORVALE_BUNDLE_RESOURCES: resources, KORVALE_LAUNCHCTL_JOBS: JOBS },
      setupHome: (home) => seedState(home, { subscriptionURL: process.env.KV_SUB_URL, latencyTestURL: process.env.KV_CHECK_URL }),
    });
    await k.session.setTimeouts({ script: 60000 });
    p = steps(k.session);
    await p.tab('settings');
    await p.waitText('helperStatus', '未安装');
  });
  test.after(async () => {
    if (k) await k.stop();
    try { bundleStep('stop_helper'); } catch (e) { /* nothing loaded */ }
  });

  test('安装 installs the helper from the bundle and it answers', async () => {
    await p.watchToasts();
    await p.click('#helperInstall');
    await p.waitToast('网络组件已安装', 40000);
    assert.equal(await p.banner(), null);
    assert.equal(await pingOk(), true);
    assert.ok(fs.existsSync(HELPER), 'the helper was copied where launchd runs it');
    await p.waitText('helperStatus', '已安装并授权');
  });

  test('重新安装 replaces the running helper with a fresh one', async () => {
    const before = Number(fs.readFileSync(path.join(JOBS, 'com.korvale.helper.pid'), 'utf8'));
    await p.watchToasts();
    assert.equal(await p.text('helperInstall'), '重新安装');
    await p.click('#helperInstall');
    await p.waitToast('网络组件已安装', 40000);
    assert.equal(await p.banner(), null);
    const after = Number(fs.readFileSync(path.join(JOBS, 'com.korvale.helper.pid'), 'utf8'));
    assert.notEqual(after, before, 'a new helper process');
    assert.equal(await pingOk(), true);
  });

  test('卸载, confirmed, removes the helper and its files', async () => {
    await p.watchToasts();
    await p.click('#helperUninstall', { layout: false });
    await answerDialog(k.display, '卸载网络组件', ['Tab', 'Return']);
    await p.waitToast('网络组件已卸载', 40000);
    assert.equal(await p.banner(), null);
    assert.equal(await pingOk(), false);
    assert.equal(fs.existsSync(HELPER), false);
    assert.equal(fs.existsSync(path.join(w.DATA, 'allowed-uid')), false);
    await p.waitText('helperStatus', '未安装');
  });
});
