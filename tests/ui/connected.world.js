// The pages while connected, on the real window with the real helper and
// core: the connecting look, a second press while busy, the live figures,
// quitting while connected, the helper rows, and the connected
// screenshots. Runs inside the demo world (run-connected.sh sets it up).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('../system/world');
const { startKorvale, exited } = require('./lib/harness');
const { seedState, steps, sleep } = require('./lib/page');

const ENTER = '\uE007';

test.describe('connected', () => {
  let helper;
  let k;
  let p;
  test.before(async () => {
    helper = await w.startHelper();
    k = await startKorvale({
      setupHome: (home) => seedState(home, { subscriptionURL: process.env.KV_SUB_URL }),
    });
    await k.session.setTimeouts({ script: 30000 });
    p = steps(k.session);
    await p.waitFor('the subscription nodes', () => p.js('return document.querySelectorAll(".node-row").length > 0;'), 20000);
    await p.waitText('helperStatus', '已安装并授权', 10000);
    assert.equal(await p.text('helperInstall'), '重新安装');
    assert.equal(await p.js('return document.getElementById("helperUninstall").classList.contains("hidden");'), false);
    assert.equal(await p.text('tunHint'), '网络组件已就绪，可接管全部流量');
  });
  test.after(async () => {
    if (k) await k.stop();
    if (helper) await w.stopProcess(helper);
  });

  test('connect: the connecting look, a second press while busy, then connected', async () => {
    await p.tab('home');
    await p.watchToasts();
    await p.click('#powerButton');
    const look = await p.js(`return [document.getElementById('hero').classList.contains('connecting'),
      document.getElementById('powerButton').classList.contains('is-busy'), document.getElementById('statusText').textContent];`);
    assert.deepEqual(look, [true, true, '连接中…']);
    // the busy button takes no pointer input, but the keyboard still reaches it
    await p.type('#powerButton', ENTER);
    await p.waitToast('正在处理，请稍候…');
    await p.waitText('statusText', '已连接', 30000);
    await p.waitToast('已连接，可以开始上网了');
    assert.equal(await p.js('return document.getElementById("powerButton").getAttribute("aria-label");'), '断开连接');
    assert.equal(await p.text('powerHint'), '连接已建立，点击圆形按钮可断开');
    assert.equal(w.corePids().length, 1, 'one core, however often it was pressed');
  });

  test('live figures while connected; screenshots at 430 x 800 and 430 x 700', async () => {
    const stopTraffic = w.trafficSource({ viaMixedPort: true });
    try {
      await p.waitFor('traffic in the window', async () => /[1-9]/.test(await p.text('sessionTraffic')), 15000);
      // the live chart follows the samples, and tells them as text
      await p.waitFor('the chart to show the download', () => p.js(`const c = document.getElementById('trafficChart');
        return !c.classList.contains('hidden') && /下载最高 [1-9]/.test(c.getAttribute('aria-label'))
          && document.getElementById('chartDown').getAttribute('points').split(' ').length > 1;`), 15000);
      await p.tab('nodes');
      await p.click('#testAll');
      await p.waitText('testAll', '全部测速', 20000);
      for (const height of [800, 700]) {
        await p.resize(430, height);
        await p.waitFor(`a ${height} px window`, () => p.js('return innerHeight === arguments[0];', height));
        for (const page of ['home', 'nodes', 'settings']) {
          await p.tab(page);
          await p.js('document.getElementById("toast").classList.add("hidden");');
          await sleep(300);
          await k.screenshot(`connected-${page}-430x${height}`);
        }
      }
    } finally {
      await stopTraffic();
    }
  });

  test('quitting while connected asks, and declining keeps the window', async () => {
    await p.tab('settings');
    // the toast floats over the bottom of the page; wait until it has gone
    await p.waitFor('the toast to hide', () => p.js('return document.getElementById("toast").classList.contains("hidden");'), 6000);
    await p.click('#quitButton', { layout: false });
    const question = await k.session.request('GET', '/alert/text');
    assert.equal(question, '当前处于连接状态，退出后会断开连接。确定退出云梭吗？');
    await k.session.request('POST', '/alert/dismiss', {});
    await sleep(500);
    assert.equal(k.app.proc.exitCode, null, 'still running');
    assert.equal(await p.text('statusText'), '已连接');
  });

  test('disconnect', async () => {
    await p.tab('home');
    await p.watchToasts();
    await p.click('#powerButton');
    await p.waitText('statusText', '未连接', 15000);
    await p.waitToast('已断开连接');
    assert.equal(await p.text('downRate'), '0 B/s', 'the figures return to the view\'s');
    await w.waitUntil('the core to stop', () => w.corePids().length === 0, 10000);
  });

  test('quitting while connected, accepted, closes the window', async () => {
    await p.tab('home');
    await p.click('#powerButton');
    await p.waitText('statusText', '已连接', 30000);
    await p.tab('settings');
    // the toast floats over the bottom of the page; wait until it has gone
    await p.waitFor('the toast to hide', () => p.js('return document.getElementById("toast").classList.contains("hidden");'), 6000);
    await p.click('#quitButton', { layout: false });
    await k.session.request('POST', '/alert/accept', {}).catch(() => {});
    const result = await Promise.race([exited(k.app.proc), sleep(15000).then(() => 'still running')]);
    assert.notEqual(result, 'still running');
    await w.waitUntil('the core to stop after quitting', () => w.corePids().length === 0, 10000);
  });
});
