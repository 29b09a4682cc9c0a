// The page's own wait for the application object. The real window injects the
// object before any page script runs, so the wait can only be seen where no
// shell provides it: the page files as they are in the repository, opened in
// WebKitGTK's MiniBrowser (which WebKitWebDriver launches itself). A small
// stand-in object, defined by the test when it wants, plays the application.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startXvfb, freePort, stopProcess, sleep } = require('./lib/harness');
const { newSession, raw } = require('./lib/webdriver');
const { steps } = require('./lib/page');

const INDEX = `file://${path.resolve(__dirname, '../../frontend/index.html')}`;
const NOT_READY = '云梭核心还没有就绪。请点击重试，或完全退出后重新打开云梭。';

function miniBrowser() {
  for (const dir of ['/usr/lib', '/usr/libexec', '/usr/lib64']) {
    const direct = path.join(dir, 'webkit2gtk-4.1', 'MiniBrowser');
    if (fs.existsSync(direct)) return direct;
    for (const sub of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
      const candidate = path.join(dir, sub, 'webkit2gtk-4.1', 'MiniBrowser');
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('WebKitGTK\'s MiniBrowser is missing (package libwebkit2gtk-4.1-0 ships it)');
}

// Records when the banner first shows, in the page's clock (milliseconds
// since the document started loading).
const WATCH_BANNER = `
  window.__bannerAt = null;
  const b = document.getElementById('errorBanner');
  const seen = () => { if (!b.classList.contains('hidden') && window.__bannerAt === null) window.__bannerAt = performance.now(); };
  new MutationObserver(seen).observe(b, { attributes: true });
  seen();`;

// The application as the page sees it: GetState gives a fresh view, every
// call is counted, and events can be sent with window.__emit.
const STAND_IN = `
  const view = { version: '1.0.0', status: 'disconnected', error: '', elevated: false, latencies: {},
    state: { settings: { mode: 'rule' }, subscriptions: [] }, traffic: {} };
  const listeners = {};
  window.__calls = [];
  window.__emit = (name, payload) => (listeners[name] || []).forEach((cb) => cb(payload));
  window.korvale = {
    App: new Proxy({}, { get: (_, name) => (...args) => {
      window.__calls.push(String(name));
      return Promise.resolve(name === 'GetState' ? JSON.parse(JSON.stringify(view)) : null);
    } }),
    events: { on: (name, cb) => { (listeners[name] = listeners[name] || []).push(cb); window.__calls.push('on ' + name); return () => {}; } },
  };`;

test.describe('the page before the application object is there', () => {
  let xvfb;
  let driver;
  let session;
  let p;
  test.before(async () => {
    xvfb = await startXvfb();
    const port = await freePort();
    driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, DISPLAY: xvfb.display, NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11' },
      stdio: 'ignore',
    });
    const base = `http://127.0.0.1:${port}`;
    const end = Date.now() + 20000;
    for (;;) {
      try {
        await raw('GET', `${base}/status`, undefined, 2000);
        break;
      } catch (e) {
        if (Date.now() > end) throw new Error(`WebKitWebDriver did not answer: ${e.message}`);
        await sleep(100);
      }
    }
    session = await newSession(base, {
      'webkitgtk:browserOptions': { binary: miniBrowser(), args: ['--automation'] },
    });
    await session.setTimeouts({ script: 30000 });
    p = steps(session);
  });
  test.after(async () => {
    if (session) await session.delete().catch(() => {});
    await stopProcess(driver);
    if (xvfb) await stopProcess(xvfb.proc);
  });

  test('without it the page waits 8 s, then shows the banner; its retry starts again', async () => {
    await session.request('POST', '/url', { url: INDEX });
    await p.js(WATCH_BANNER);
    assert.equal(await p.text('powerHint'), '正在启动，请稍候…');
    await p.waitFor('the start-up banner', () => p.banner(), 30000);
    assert.ok(await p.js('return window.__bannerAt;') >= 8000, 'it waited the full 8 s');
    assert.deepEqual(await p.banner(), { text: NOT_READY, retry: '重试' });
    assert.equal(await p.text('statusText'), '启动未完成');
    assert.equal(await p.text('statusNode'), '界面暂时没有连接到云梭核心');
    assert.equal(await p.visible('#statusNode'), true);
    assert.equal(await p.text('powerHint'), '正在启动，请稍候…');

    // the application appears; the retry finds it, binds the events and renders
    await p.js(STAND_IN);
    await p.click('#errorRetry');
    await p.waitText('statusText', '未连接');
    assert.equal(await p.banner(), null);
    assert.equal(await p.text('powerHint'), '请先在「设置」里填写订阅链接');
    assert.deepEqual(await p.js('return window.__calls;'), ['on status', 'on subscription', 'on settings', 'on latency', 'on traffic', 'GetState']);
    await p.js(`window.__emit('subscription', { subscriptions: [{ id: '1', url: 'https://h/s', nodes: [] }], skippedNotice: '' });
      window.__emit('settings', { mode: 'rule' });
      window.__emit('status', { status: 'connecting', error: '', elevated: false });`);
    assert.equal(await p.text('statusText'), '连接中…');
  });

  test('an object that appears during the wait is taken up without a banner', async () => {
    await session.request('POST', '/url', { url: 'about:blank' });
    await session.request('POST', '/url', { url: INDEX });
    // defined by the page's own timer, 1.5 s into the 8 s wait
    await p.js(`${WATCH_BANNER}; window.__before = document.getElementById('statusText').textContent;
      setTimeout(() => { ${STAND_IN} }, 1500);`);
    assert.equal(await p.js('return window.__before;'), '正在启动…');
    await p.waitText('statusText', '未连接');
    assert.equal(await p.js('return window.__bannerAt;'), null);
    assert.deepEqual(await p.js('return window.__calls;'), ['on status', 'on subscription', 'on settings', 'on latency', 'on traffic', 'GetState']);
  });

  // The settings page's helper row for each answer of the helper check: a
  // helper of another version is named as such, never as not installed.
  test('the helper row names a missing, a working and an outdated helper', async () => {
    const MISMATCH = '网络组件版本不匹配，需要更新';
    const cases = [
      { elevated: false, helperMismatch: false, hint: '首次使用需安装网络组件', status: '未安装', install: '安装', uninstall: false },
      { elevated: true, helperMismatch: false, hint: '网络组件已就绪，可接管全部流量', status: '已安装并授权', install: '重新安装', uninstall: true },
      { elevated: false, helperMismatch: true, hint: MISMATCH, status: MISMATCH, install: '重新安装', uninstall: true },
    ];
    await p.js(`window.__emit('subscription', { subscriptions: [{ id: '1', url: 'https://h/s', nodes: [] }], skippedNotice: '' });
      window.__emit('settings', { mode: 'rule', useTUN: true });`);
    for (const c of cases) {
      await p.js(`window.__emit('status', { status: 'disconnected', error: '',
        elevated: ${c.elevated}, helperMismatch: ${c.helperMismatch} });`);
      const what = JSON.stringify({ elevated: c.elevated, helperMismatch: c.helperMismatch });
      assert.equal(await p.text('tunHint'), c.hint, what);
      assert.equal(await p.text('helperStatus'), c.status, what);
      assert.equal(await p.text('helperInstall'), c.install, what);
      // (the settings page itself is not shown here)
      assert.equal(await p.js('return !document.getElementById("helperUninstall").classList.contains("hidden");'), c.uninstall, what);
    }
  });
});
