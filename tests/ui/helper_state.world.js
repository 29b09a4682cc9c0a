// What the window says of the helper when it stops: kill -9 of the real
// helper while connected (the banner's text and its way back, the same words
// in 设置, the one automatic connect when a helper answers again), a connect
// while App already knows that none answers, and the progress of a connect
// that waits for one. Runs inside the demo world (run-connected.sh BUILD
// helper_state.world.js), where the window finds the helper on /Library.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const w = require('../system/world');
const { startKorvale } = require('./lib/harness');
const { seedState, steps, sleep } = require('./lib/page');

const LOST = '网络组件意外退出，系统代理可能仍在使用中';
const SILENT = '网络组件已安装，但没有响应';
const BACK = '网络组件已恢复，已自动重新连接';
// How long a check waits for a second automatic connect that must not come.
const QUIET_MS = 2500;

test.describe('the helper stops', () => {
  let helper;
  let k;
  let p;
  const connects = () => (fs.readFileSync(k.logFile, 'utf8').match(/连接：node=/g) || []).length;
  const killHelper = async () => {
    helper.kill('SIGKILL');
    await w.waitUntil('the helper to end', () => helper.exitCode !== null || helper.signalCode !== null);
    helper = null;
  };
  const connect = async () => {
    await p.tab('home');
    await p.click('#powerButton');
    await p.waitText('statusText', '已连接', 40000);
  };
  const disconnect = async () => {
    await p.click('#powerButton');
    await p.waitText('statusText', '未连接', 20000);
  };
  // Every text of the helper's row and of the banner has room at the
  // smallest window: nothing cut, nothing past its box.
  const textsFit = () => p.js(`
    const cut = [];
    for (const id of ['helperStatus', 'helperInstall', 'helperUninstall', 'errorText', 'errorRetry', 'tunHint']) {
      const e = document.getElementById(id);
      if (!e || e.getClientRects().length === 0) continue;
      if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1) cut.push(id);
      const box = e.getBoundingClientRect();
      if (box.right > innerWidth || box.left < 0) cut.push(id + ' outside');
    }
    return cut;`);

  test.before(async () => {
    helper = await w.startHelper();
    k = await startKorvale({
      setupHome: (home) => seedState(home, { subscriptionURL: process.env.KV_SUB_URL, latencyTestURL: process.env.KV_CHECK_URL }),
    });
    await k.session.setTimeouts({ script: 30000 });
    p = steps(k.session);
    await p.waitFor('the subscription nodes', () => p.js('return document.querySelectorAll(".node-row").length > 0;'), 30000);
    await p.waitText('helperStatus', '已安装并授权', 10000);
  });
  test.after(async () => {
    if (k) await k.stop();
    if (helper) await w.stopProcess(helper);
  });

  test('killed while connected: the banner tells it with a way back, 设置 the same; its return connects once', async () => {
    await connect();
    await p.watchToasts();
    await killHelper();
    await p.waitFor('the banner on the helper', async () => {
      const b = await p.banner();
      return b && b.text === LOST && b.retry === '恢复系统代理';
    }, 20000);
    assert.equal(await p.text('statusText'), '未连接');
    assert.equal(w.corePids().length, 0, 'the core outlived its helper');
    await p.tab('settings');
    assert.equal(await p.text('helperStatus'), SILENT);
    assert.equal(await p.text('helperInstall'), '重新安装');
    await p.resize(400, 680);
    await p.waitFor('a 400 x 680 window', () => p.js('return innerWidth === 400 && innerHeight === 680;'));
    await p.checkLayout('the smallest window');
    assert.deepEqual(await textsFit(), []);
    await k.screenshot('helper-lost-settings-400x680');
    await p.tab('home');
    assert.deepEqual(await textsFit(), []);
    await k.screenshot('helper-lost-home-400x680');
    // until a helper answers, the text stays what is true
    await sleep(1500);
    assert.equal((await p.banner() || {}).text, LOST);

    const before = connects();
    helper = await w.startHelper();
    await p.waitText('statusText', '已连接', 40000);
    await p.waitToast(BACK);
    assert.equal(await p.banner(), null);
    await p.tab('settings');
    await p.waitText('helperStatus', '已安装并授权');
    await sleep(QUIET_MS);
    assert.equal(connects() - before, 1, 'one automatic connect');
    assert.equal(w.corePids().length, 1);
    await p.tab('home');
    await disconnect();
  });

  test('a connect while App knows that no helper answers says so at once; the answer clears it', async () => {
    await connect();
    await killHelper();
    await p.waitFor('the banner on the helper', async () => ((await p.banner()) || {}).text === LOST, 20000);
    await p.click('#powerButton');
    // The wait for a helper is 20 s: the text must come well before.
    await p.waitFor('the banner on the silent helper', async () => {
      const b = await p.banner();
      return b && b.text.startsWith(`${SILENT}：`);
    }, 8000);
    assert.equal(await p.text('statusText'), '未连接');
    await p.tab('settings');
    assert.equal(await p.text('helperStatus'), SILENT);
    assert.deepEqual(await textsFit(), []);

    helper = await w.startHelper();
    await p.waitText('helperStatus', '已安装并授权', 10000);
    await p.waitFor('the banner to go', async () => (await p.banner()) === null);
    await p.tab('home');
    assert.equal(await p.text('statusText'), '未连接', 'the user\'s failed connect is not repeated by itself');
  });

  test('a connect that finds the helper gone waits for it and says what it waits on', async () => {
    await killHelper();
    await p.tab('home');
    await p.click('#powerButton');
    await p.waitText('statusText', '正在等待网络组件响应…', 10000);
    helper = await w.startHelper();
    await p.waitText('statusText', '已连接', 40000);
    await disconnect();
  });
});
