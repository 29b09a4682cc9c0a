// The pages while connected, on the real window with the real helper and
// core: the connecting look, a second press while busy, the live figures and
// chart, a name with markup selected while connected, a hidden window,
// quitting while connected (the shell's own question dialog), the helper rows,
// and the connected screenshots. Runs inside the demo world (run-connected.sh
// sets it up).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const w = require('../system/world');
const { startKorvale, exited } = require('./lib/harness');
const { seedState, steps, sleep, HOSTILE_NAMES } = require('./lib/page');
const { answerDialog, waitDialogGone, windowsTitled, xdotool } = require('./lib/native_dialog');

const ENTER = '\uE007';
const CONFIRM = '请确认';
// How long a check waits for something that must not happen; the paired
// positive control shows that the same wait sees it when it does.
const QUIET_MS = 2500;

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ headers: res.headers, body }));
    }).on('error', reject);
  });
}

// The demo world's subscription served again from loopback, with its second
// node (one that works) renamed to a name with markup and script.
async function subscriptionWithHostileName(name) {
  const demo = await get(process.env.KV_SUB_URL);
  const links = Buffer.from(demo.body.trim(), 'base64').toString('utf8').split('\n').filter(Boolean);
  links[1] = links[1].replace(/#.*$/, `#${encodeURIComponent(name)}`);
  const body = Buffer.from(links.join('\n'), 'utf8').toString('base64');
  const headers = { 'Content-Type': 'text/plain; charset=utf-8' };
  if (demo.headers['subscription-userinfo']) headers['Subscription-Userinfo'] = demo.headers['subscription-userinfo'];
  const server = http.createServer((req, res) => { res.writeHead(200, headers); res.end(body); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/sub/t0k3n`, close: () => server.close() };
}

test.describe('connected', () => {
  let helper;
  let sub;
  let k;
  let p;
  const hostile = HOSTILE_NAMES[0];
  test.before(async () => {
    helper = await w.startHelper();
    sub = await subscriptionWithHostileName(hostile);
    k = await startKorvale({
      setupHome: (home) => seedState(home, { subscriptionURL: sub.url, latencyTestURL: process.env.KV_CHECK_URL }),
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
    if (sub) sub.close();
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
      // through the probe core while connected: the two working nodes answer,
      // the one whose server is closed is marked failed
      const measured = await p.view();
      assert.equal(Object.keys(measured.latencies).length, 2, JSON.stringify(measured.latencyFailures));
      assert.equal(Object.keys(measured.latencyFailures).length, 1);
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

  test('a name with markup, selected while connected, is text wherever it is shown', async () => {
    await p.tab('nodes');
    await p.watchToasts();
    const row = await p.js(`const r = [...document.querySelectorAll('.node-row')].find((e) => e.querySelector('.node-name').textContent === arguments[0]);
      r.dataset.pick = ''; return r.dataset.id;`, hostile);
    await p.click('[data-pick] .node-name');
    await p.waitToast(`正在切换到「${hostile}」…`);
    await p.waitToast('节点已切换', 30000);
    await p.waitText('statusText', '已连接', 30000);
    assert.equal((await p.view()).state.settings.selectedNodeID, row);
    await p.tab('home');
    const shown = await p.js(`const el = (i) => document.getElementById(i);
      return { card: el('currentNodeName').textContent, cardTitle: el('currentNodeName').title,
        status: el('statusNode').textContent, statusTitle: el('statusNode').title,
        foreign: document.querySelectorAll('img:not(.brand-logo), script:not([src]), [onerror]').length,
        pwned: window.__pwned === undefined ? null : window.__pwned };`);
    assert.deepEqual(shown, { card: hostile, cardTitle: hostile, status: hostile, statusTitle: hostile, foreign: 0, pwned: null });
    // back to the first node for the screenshots
    await p.tab('nodes');
    await p.watchToasts();
    await p.click('.node-row:not(.auto-row) .node-name');
    await p.waitToast('节点已切换', 30000);
    await p.waitText('statusText', '已连接', 30000);
  });

  test('a change the core reads only at its start says when it takes effect', async () => {
    await p.tab('settings');
    for (const turn of ['on', 'off']) {
      await p.watchToasts();
      await p.click('#verboseToggle + .switch');
      await p.waitToast('已保存，下次连接时生效').catch(async (e) => assert.fail(`${turn}: ${e.message} ${JSON.stringify(await p.toasts())}`));
    }
    assert.equal(w.corePids().length, 1, 'no reconnection for it');
  });

  test('复制终端代理命令 puts the mixed port\'s export line on the clipboard, where a paste finds it', async () => {
    await p.tab('home');
    await p.watchToasts();
    await p.click('#copyProxyCommand');
    await p.waitToast('已复制终端代理命令，粘贴到终端运行即可');
    assert.equal(await p.banner(), null);
    // pasted as a user would, with the keyboard, into a field of the window
    await p.tab('nodes');
    await p.clear('#nodeSearch');
    await p.js('document.getElementById("nodeSearch").focus();');
    const [win] = await windowsTitled(k.display, '云梭');
    await xdotool(k.display, ['windowfocus', '--sync', win]);
    await xdotool(k.display, ['key', '--clearmodifiers', 'ctrl+v']);
    await p.waitFor('the paste', () => p.js('return document.getElementById("nodeSearch").value !== "";'));
    assert.equal(await p.js('return document.getElementById("nodeSearch").value;'),
      'export http_proxy=http://127.0.0.1:7890 https_proxy=http://127.0.0.1:7890 all_proxy=socks5://127.0.0.1:7890');
    // the search field's own clear button, as a user would: a WebDriver
    // clear sends no input event, and the list would stay searched
    await p.click('#nodeSearchClear');
    await p.waitFor('the whole list again', () => p.js('return document.querySelector("#nodeList .node-row") !== null;'));
    await p.tab('home');
  });

  test('a hidden window runs no traffic events and shows the current figures when seen again', async () => {
    await p.tab('home');
    const stopTraffic = w.trafficSource({ viaMixedPort: true });
    try {
      await p.js(`window.__traffic = 0;
        window.korvale.events.on('traffic', (t) => { window.__traffic++; window.__lastTraffic = t; });`);
      const events = () => p.js('return window.__traffic;');
      const [win] = await windowsTitled(k.display, '云梭');
      // the positive control: the same wait sees the events of a window in view
      await sleep(QUIET_MS);
      assert.ok(await events() > 0, 'traffic events while the window is shown');
      await xdotool(k.display, ['windowunmap', '--sync', win]);
      await w.waitUntil('the shell to see the window hidden', () => /窗口已隐藏/.test(k.app.out.text), 10000);
      await p.js('window.__traffic = 0;');
      await sleep(QUIET_MS);
      assert.equal(await events(), 0, 'no traffic event runs in a hidden window');
      await xdotool(k.display, ['windowmap', '--sync', win]);
      // the sample held while hidden runs as soon as the window is seen
      await p.waitFor('the held figures', async () => (await events()) > 0, QUIET_MS);
      assert.deepEqual(await p.js(`return [document.hidden,
        document.getElementById('downRate').textContent === window.korvaleUI.formatRate(window.__lastTraffic.downRate)];`),
      [false, true]);
    } finally {
      await stopTraffic();
    }
  });

  test('quitting while connected asks with the shell\'s own dialog, and declining keeps the window', async () => {
    await p.tab('settings');
    // the toast floats over the bottom of the page; wait until it has gone
    await p.waitFor('the toast to hide', () => p.js('return document.getElementById("toast").classList.contains("hidden");'), 6000);
    await p.click('#quitButton', { layout: false });
    // 确定 is the default; Tab moves to 取消
    await answerDialog(k.display, CONFIRM, ['Tab', 'Return']);
    await waitDialogGone(k.display, CONFIRM);
    // the accepted quit below closes the window within the same wait
    await sleep(QUIET_MS);
    assert.equal(k.app.proc.exitCode, null, 'still running');
    assert.deepEqual(await windowsTitled(k.display, '云梭').then((ids) => ids.length), 1);
    assert.equal(await p.text('statusText'), '已连接');
  });

  // Removing the subscription whose node carries the connection asks first
  // (the shell's own dialog); declined, nothing changes; accepted, the
  // connection ends with it and the selection moves to a node left.
  test('removing the connected node\'s subscription asks, then disconnects', async () => {
    const row = (i) => `#subscriptionList .sub-row:nth-child(${i})`;
    await p.tab('settings');
    await p.type('#subscriptionURL', `${sub.url}?second=1`);
    await p.click('#saveSubscription');
    await p.waitFor('two subscriptions', () => p.js('return document.querySelectorAll("#subscriptionList .sub-row").length === 2;'), 30000);
    const [, second] = (await p.view()).state.subscriptions;
    const selected = (await p.view()).state.settings.selectedNodeID;
    const twin = `${second.id}|${selected.slice(selected.indexOf('|') + 1)}`;
    await p.tab('nodes');
    await p.watchToasts();
    // the list draws the new group's rows in a frame after the tab shows
    const twinName = `.node-row[data-id="${twin.replace(/"/g, '\\"')}"] .node-name`;
    await p.waitFor('the second subscription\'s rows', () => p.visible(twinName), 30000);
    await p.click(twinName);
    await p.waitToast('节点已切换', 30000);
    await p.waitText('statusText', '已连接', 30000);

    await p.tab('settings');
    await p.waitFor('the toast to hide', () => p.js('return document.getElementById("toast").classList.contains("hidden");'), 6000);
    await p.click(`${row(2)} [data-sub-action="remove"]`, { layout: false });
    await answerDialog(k.display, CONFIRM, ['Tab', 'Return']); // 取消
    await waitDialogGone(k.display, CONFIRM);
    await sleep(QUIET_MS);
    assert.equal((await p.view()).state.subscriptions.length, 2, 'declined: nothing removed');
    assert.equal(await p.text('statusText'), '已连接');

    await p.watchToasts();
    await p.click(`${row(2)} [data-sub-action="remove"]`, { layout: false });
    await answerDialog(k.display, CONFIRM, ['Return']);
    await p.waitText('statusText', '未连接', 15000);
    await p.waitToast(`已删除「${second.displayName}」，连接已断开`);
    await p.checkLayout('the removal');
    const after = await p.view();
    assert.deepEqual(after.state.subscriptions.map((s) => s.id), ['1']);
    assert.equal(after.state.settings.selectedNodeID.startsWith('1|'), true, after.state.settings.selectedNodeID);
    await w.waitUntil('the core to stop', () => w.corePids().length === 0, 10000);

    // connected again for the tests after this one
    await p.tab('home');
    await p.click('#powerButton');
    await p.waitText('statusText', '已连接', 30000);
  });

  test('disconnect', async () => {
    await p.tab('home');
    await p.watchToasts();
    // read in the turn of the press, before any answer can arrive: the status
    // line and the hint tell the same thing while the disconnect runs
    const during = await p.js(`document.getElementById('powerButton').click();
      return [document.getElementById('statusText').textContent, document.getElementById('powerHint').textContent];`);
    assert.deepEqual(during, ['正在断开…', '正在断开连接…']);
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
    await answerDialog(k.display, CONFIRM, ['Return']);
    // the positive control of the declined quit: the window goes within the same wait
    await w.waitUntil('the window to close', async () => (await windowsTitled(k.display, '云梭')).length === 0, QUIET_MS);
    const result = await Promise.race([exited(k.app.proc), sleep(15000).then(() => 'still running')]);
    assert.notEqual(result, 'still running');
    await w.waitUntil('the core to stop after quitting', () => w.corePids().length === 0, 10000);
  });
});
