// The window shell on the real program: embedded page, calls, events,
// rejections, the page's confinement, a screenshot, the single instance and
// the ways the window ends.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const {
  startKorvale, startXvfb, spawnKorvale, appEnv, freePort, exited, stopProcess, sleep, within,
} = require('./lib/harness');

// Calls a bound method in the page; resolves with {ok, value} or {ok:false, error}.
function callApp(session, method, ...args) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const [method, args] = arguments;
     window.korvale.App[method](...args).then(
       (value) => done({ ok: true, value }),
       (e) => done({ ok: false, error: e instanceof Error ? e.message : 'not an Error: ' + String(e) }));`,
    [method, args]);
}

const OUTSIDE = 'https://198.18.0.1/';

const readLog = (k) => (fs.existsSync(k.logFile) ? fs.readFileSync(k.logFile, 'utf8') : '');

// Top-level windows titled "云梭" on the display.
function windowsTitled(display, title) {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { env: { ...process.env, DISPLAY: display } }).toString();
  return tree.split('\n').filter((l) => l.includes(`"${title}"`)).length;
}

test.describe('the window', () => {
  let k;
  test.before(async () => {
    k = await startKorvale();
    await k.session.setTimeouts({ script: 20000 });
  });
  test.after(async () => {
    if (k) await k.stop();
  });

  test('serves the embedded page files on its own scheme', async () => {
    assert.strictEqual(await k.session.url(), 'korvale://app/index.html');
    assert.strictEqual(await k.session.title(), '云梭');
    // Each of the four files arrived and took effect: the stylesheet styles
    // the body, the logo decodes, and the script has rendered the view.
    const loaded = await k.session.waitFor('the page files', () => k.session.execute(
      `const logo = document.querySelector('img[src="logo.png"]');
       const status = document.getElementById('statusText');
       if (!logo || !logo.complete || !status || status.textContent === '正在启动…') return null;
       return { sheet: document.styleSheets[0] && document.styleSheets[0].href,
                rules: document.styleSheets[0].cssRules.length,
                script: document.querySelector('script[src]').src,
                logo: [logo.src, logo.naturalWidth],
                bg: getComputedStyle(document.body).backgroundColor };`));
    assert.strictEqual(loaded.sheet, 'korvale://app/style.css');
    assert.ok(loaded.rules > 0);
    assert.strictEqual(loaded.script, 'korvale://app/app.js');
    assert.deepStrictEqual(loaded.logo, ['korvale://app/logo.png', 256]);
    assert.strictEqual(loaded.bg, 'rgb(245, 246, 248)');
  });

  test('GetState round-trips the view', async () => {
    const r = await callApp(k.session, 'GetState');
    assert.ok(r.ok, r.error);
    assert.strictEqual(r.value.version, '1.0.0');
    assert.strictEqual(r.value.clashPort, 19090);
    assert.strictEqual(r.value.status, 'disconnected');
    assert.deepStrictEqual(r.value.state.subscriptions, []);
    assert.deepStrictEqual(r.value.latencies, {});
  });

  test('an event reaches the page with its payload', async () => {
    await k.session.execute(
      `window.__seen = [];
       window.__off = window.korvale.events.on('settings', (settings) => window.__seen.push(settings.mode));`);
    const r = await callApp(k.session, 'SetMode', 'global');
    assert.ok(r.ok, r.error);
    const seen = await k.session.waitFor('a settings event', () => k.session.execute(
      'return window.__seen.includes("global") ? window.__seen : null;'));
    assert.ok(seen.includes('global'));
    // After unsubscribing, nothing more arrives. A second listener, still
    // subscribed, shows that the event did arrive within the same wait.
    await k.session.execute(
      `window.__off(); window.__seen = []; window.__control = [];
       window.__offControl = window.korvale.events.on('settings', (settings) => window.__control.push(settings.mode));`);
    assert.ok((await callApp(k.session, 'SetMode', 'rule')).ok);
    await k.session.waitFor('the event at the listener still subscribed', () => k.session.execute(
      'return window.__control.includes("rule");'));
    assert.deepStrictEqual(await k.session.execute('window.__offControl(); return window.__seen;'), []);
  });

  test('a failing call rejects with the error text', async () => {
    assert.deepStrictEqual(await callApp(k.session, 'SetMode', 'Rule'), { ok: false, error: '无效的分流模式' });
    const bad = await callApp(k.session, 'SetMode');
    assert.strictEqual(bad.ok, false);
    assert.match(bad.error, /SetMode/);
  });

  test('calls run side by side', async () => {
    const results = await k.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       Promise.all([1, 2, 3, 4, 5, 6].map(() => window.korvale.App.GetState()))
         .then((views) => done(views.map((v) => v.version)), (e) => done(String(e)));`);
    assert.deepStrictEqual(results, Array(6).fill('1.0.0'));
  });

  // "Outside" is an address of the test range: the test runs in a network
  // namespace with only loopback, where it has no route, so a regression
  // fails here instead of reaching the network.
  test('the page cannot leave its origin, open windows or run injected script', async () => {
    const r = await k.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const opened = window.open('${OUTSIDE}');
       const s = document.createElement('script');
       s.textContent = 'window.__inline = true;';
       document.head.appendChild(s);
       fetch('${OUTSIDE}').then(() => 'fetched', () => 'refused').then((f) => {
         location.href = '${OUTSIDE}';
         done({ opened: opened === null, inline: window.__inline === true, fetch: f });
       });`);
    assert.deepStrictEqual(r, { opened: true, inline: false, fetch: 'refused' });
    // The refusal is logged when the navigation is decided; once it is there,
    // the page would already have been left.
    await k.session.waitFor('the refused navigation in the log', () => /已拒绝页面外的导航/.test(readLog(k)));
    assert.strictEqual(await k.session.url(), 'korvale://app/index.html');
    assert.strictEqual(await k.session.execute('return window.__inline === undefined && !!document.getElementById("statusText");'), true,
      'the page is still the one that was loaded');
  });

  test('a screenshot of the window is kept', async () => {
    // The page has rendered the view once the status line left its start text.
    await k.session.waitFor('the first render', () => k.session.execute(
      `const s = document.getElementById('statusText');
       return s && s.textContent && s.textContent !== '正在启动…';`));
    const file = await k.screenshot('shell-home');
    const png = fs.readFileSync(file);
    assert.strictEqual(png.subarray(1, 4).toString(), 'PNG');
    assert.deepStrictEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [430, 800]);
  });

  test('a second start opens no second window and exits', async () => {
    assert.strictEqual(windowsTitled(k.display, '云梭'), 1);
    const second = spawnKorvale(k.env);
    const done = await within(exited(second.proc), 15000);
    await stopProcess(second.proc);
    assert.deepStrictEqual(done, { code: 0, signal: null }, second.out.text);
    assert.match(second.out.text, /云梭已在运行/);
    assert.strictEqual(windowsTitled(k.display, '云梭'), 1);
  });

  test('closing the window runs the hooks and ends the program', async () => {
    await k.session.request('DELETE', '/window').catch(() => {});
    const done = await within(exited(k.app.proc), 20000);
    assert.deepStrictEqual(done, { code: 0, signal: null }, k.app.out.text);
    const log = readLog(k);
    assert.match(log, /云梭退出/);
    k.session = null;  // nothing left to delete
  });
});

test('Quit from the page ends the program', async () => {
  const k = await startKorvale();
  try {
    await k.session.executeAsync('const done = arguments[arguments.length - 1]; window.korvale.App.Quit().then(() => done(), () => done());')
      .catch(() => {});  // the answer may be lost with the window
    const done = await within(exited(k.app.proc), 20000);
    assert.deepStrictEqual(done, { code: 0, signal: null }, k.app.out.text);
    assert.match(readLog(k), /云梭退出/);
    k.session = null;
  } finally {
    await k.stop();
  }
});

const listening = (port) => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1');
  socket.once('connect', () => { socket.destroy(); resolve(true); });
  socket.once('error', () => resolve(false));
});

// Waits for the start-up line of `app` ({ out }).
async function startedUp(app) {
  const end = Date.now() + 60000;
  while (!/应用启动/.test(app.out.text) && Date.now() < end) await sleep(100);
  assert.match(app.out.text, /应用启动/);
}

// The check, 500 ms after the start-up line, with and without the test
// switch: the run with it (attached to by WebKitWebDriver, as every UI test
// is) shows that the probe sees an inspector port that is open.
test('without the test switch the inspector port stays closed', async () => {
  const control = await startKorvale();
  try {
    await startedUp(control.app);
    await sleep(500);
    const port = Number(control.env.WEBKIT_INSPECTOR_SERVER.split(':')[1]);
    assert.equal(await listening(port), true, 'the test run listens');
  } finally {
    await control.stop();
  }

  const xvfb = await startXvfb();
  const home = fs.mkdtempSync('/tmp/korvale-ui-');
  const port = await freePort();
  const app = spawnKorvale(appEnv(home, xvfb.display, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` }));
  try {
    await startedUp(app);
    await sleep(500);
    assert.equal(await listening(port), false, 'the inspector server must not listen');
    assert.doesNotMatch(app.out.text, /界面自动化已开启/);
  } finally {
    await stopProcess(app.proc);
    await stopProcess(xvfb.proc);
    fs.rmSync(home, { recursive: true, force: true });
  }
});
