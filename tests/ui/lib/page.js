// Helpers for tests of the pages: a local subscription server with a
// realistic node list, TCP listeners for the latency probe, and small
// WebDriver steps (read a text, click, type, watch the toasts).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { freePort, sleep, startKorvale } = require('./harness');

// Bounds of the waits below. They only limit how long a test waits for
// something that normally takes milliseconds; a loaded two-core machine
// running several windows at once needs the room.
const WAIT_MS = 20000;
const TOAST_WAIT_MS = 30000;

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');

// Names a user meets in a real subscription, plus two that carry markup and
// script; the page must show those as plain text.
const HOSTILE_NAMES = [
  '<img src=x onerror="window.__pwned=1">HK 注入',
  '"><script>window.__pwned=2</script>',
];

async function latencyTargets(count) {
  const servers = [];
  for (let i = 0; i < count; i++) {
    const srv = net.createServer((sock) => sock.destroy());
    await new Promise((r) => srv.listen(0, '127.0.0.1', r));
    servers.push(srv);
  }
  return servers;
}

// Starts the subscription server. `sub.fail = true` makes /sub answer 500.
async function startSubscription() {
  const targets = await latencyTargets(7);
  const refusedPort = await freePort(); // nothing listens here
  const ports = targets.map((s) => s.address().port);
  const nodes = [
    { name: '🇭🇰 香港 01', port: ports[0], kind: 'trojan' },
    { name: '🇭🇰 香港 02 IEPL', port: ports[1], kind: 'vless-ws' },
    { name: '🇯🇵 日本 东京 01', port: ports[2], kind: 'vless-grpc' },
    { name: '🇸🇬 新加坡 01', port: ports[3], kind: 'trojan' },
    { name: '🇺🇸 美国 洛杉矶 01 高速专线', port: ports[4], kind: 'vless-ws' },
    { name: '🇹🇼 台湾 01', port: refusedPort, kind: 'trojan' },
    { name: HOSTILE_NAMES[0], port: ports[5], kind: 'trojan' },
    { name: HOSTILE_NAMES[1], port: ports[6], kind: 'trojan' },
  ];
  const links = nodes.map((n) => {
    const frag = encodeURIComponent(n.name);
    if (n.kind === 'trojan') return `trojan://secret@127.0.0.1:${n.port}?sni=example.com#${frag}`;
    const transport = n.kind === 'vless-ws' ? 'type=ws&path=%2Fws' : 'type=grpc&serviceName=grpc';
    return `vless://0b6a3cc0-5a0e-4c44-9d3f-2f4f8a1c6e11@127.0.0.1:${n.port}?security=tls&sni=example.com&${transport}#${frag}`;
  });
  // Two links of a transport the core lacks: left out, and told so.
  const skipped = [1, 2].map((i) =>
    `vless://0b6a3cc0-5a0e-4c44-9d3f-2f4f8a1c6e11@127.0.0.1:${ports[0]}?security=tls&type=xhttp#xhttp%20${i}`);
  links.push(...skipped);
  const sub = { fail: false, requests: 0, nodes, refusedPort, targets,
    skippedNotice: '已跳过 2 个节点：传输方式 xhttp 不受支持 ×2' };
  const GiB = 2 ** 30;
  const expire = Math.floor(Date.UTC(2026, 5, 30) / 1000);
  sub.server = http.createServer((req, res) => {
    sub.requests++;
    if (sub.fail || !req.url.startsWith('/sub')) {
      res.writeHead(500);
      res.end('server error');
      return;
    }
    res.writeHead(200, {
      'Content-Type': 'text/plain; charset=utf-8',
      'Subscription-Userinfo': `upload=${3 * GiB}; download=${45 * GiB}; total=${200 * GiB}; expire=${expire}`,
    });
    res.end(b64(links.join('\n')));
  });
  await new Promise((r) => sub.server.listen(0, '127.0.0.1', r));
  sub.url = `http://127.0.0.1:${sub.server.address().port}/sub?token=t0k3n`;
  sub.id = (n) => `1|127.0.0.1|${n.port}|${n.name}`;
  sub.close = async () => {
    sub.server.close();
    targets.forEach((t) => t.close());
  };
  return sub;
}

// Writes a state file into a fresh home before the program starts.
function seedState(home, settings) {
  const dir = path.join(home, '.config', 'Korvale');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify({ settings }, null, 2));
}

// The column as a user sees it: the document itself never scrolls (only the
// page area does), so its scroll offset is 0, it is no larger than the window,
// the header starts at the top edge and the tab bar sits 12 px above the
// bottom edge.
const LAYOUT = `const d = document.scrollingElement || document.documentElement;
  const header = document.querySelector('.app-header').getBoundingClientRect();
  const tabs = document.querySelector('.tab-bar').getBoundingClientRect();
  return { scroll: [scrollX, scrollY, d.scrollLeft, d.scrollTop],
    overflow: [d.scrollWidth - innerWidth, d.scrollHeight - innerHeight],
    header: Math.round(header.top), tabBar: Math.round(innerHeight - tabs.bottom) };`;
const LAYOUT_OK = { scroll: [0, 0, 0, 0], overflow: [0, 0], header: 0, tabBar: 12 };

// WebDriver steps bound to one session. Every interaction (click, typing,
// a key, a tab) is followed by the layout check; `{ layout: false }` skips it
// for a click that closes the window or opens a modal dialog.
function steps(session) {
  const s = session;
  const js = (body, ...args) => s.execute(body, args);
  const checkLayout = async (after) => {
    assert.deepEqual(await js(LAYOUT), LAYOUT_OK, `the layout after ${after}`);
  };
  // A toast floats above everything near the bottom edge for 3.6 s; a click
  // it intercepts (or a field under it, which WebDriver then calls not
  // interactable) waits for it to go and tries again.
  // The node list redraws its rows as figures and views arrive, so a row
  // found a moment ago may be gone by the click: the action (which finds
  // its element again) is tried anew, a few times at most.
  const pastToast = async (action, tries = 3) => {
    try {
      return await action();
    } catch (e) {
      const why = e.value && e.value.error;
      if (why === 'stale element reference' && tries > 1) return pastToast(action, tries - 1);
      if (why !== 'element click intercepted' && why !== 'element not interactable') throw e;
      const shown = await js('return !document.getElementById("toast").classList.contains("hidden");');
      if (!shown) throw e;
      await s.waitFor('the toast to hide', () => js('return document.getElementById("toast").classList.contains("hidden");'), 6000);
      return action();
    }
  };
  const st = {
    js,
    checkLayout,
    text: (id) => js('return document.getElementById(arguments[0]).textContent;', id),
    visible: (css) => js('const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0;', css),
    click: async (css, { layout = true } = {}) => {
      await pastToast(() => s.find(css).then((el) => s.click(el)));
      if (layout) await checkLayout(`a click on ${css}`);
    },
    clear: async (css) => {
      await pastToast(async () => s.request('POST', `/element/${await s.find(css)}/clear`, {}));
      await checkLayout(`clearing ${css}`);
    },
    type: async (css, text) => {
      await pastToast(async () => s.request('POST', `/element/${await s.find(css)}/value`, { text }));
      await checkLayout(`typing into ${css}`);
    },
    // Presses and releases one key (a WebDriver key value, e.g. '\uE004'
    // for Tab) where the focus is.
    key: async (value) => {
      await s.request('POST', '/actions', { actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value }, { type: 'keyUp', value }] }] });
      await checkLayout(`the key ${JSON.stringify(value)}`);
    },
    tab: (page) => st.click(`.tab[data-page="${page}"]`),
    waitFor: (what, fn, ms = WAIT_MS) => s.waitFor(what, fn, ms),
    waitText: async (id, want, ms = WAIT_MS) => {
      let seen = '';
      try {
        return await s.waitFor(`#${id} to read ${JSON.stringify(want)}`, async () => {
          const t = (seen = await st.text(id));
          return (want instanceof RegExp ? want.test(t) : t === want) && t;
        }, ms);
      } catch (e) {
        // what the element read instead, not just that it did not match
        e.message += `; it read ${JSON.stringify(seen)}`;
        throw e;
      }
    },
    // The view as the application returns it.
    view: () => s.executeAsync(
      'const done = arguments[arguments.length - 1]; window.korvale.App.GetState().then(done, (e) => done({ error: String(e) }));'),
    // Every text the toast has shown since the last call. The text shown now
    // is emptied, so that the same text shown again counts too (the engine
    // records no change when a text is replaced by itself).
    watchToasts: () => js(`
      window.__toasts = [];
      document.getElementById('toast').textContent = '';
      if (!window.__toastObserver) {
        const el = document.getElementById('toast');
        window.__toastObserver = new MutationObserver(() => window.__toasts.push(el.textContent));
        window.__toastObserver.observe(el, { childList: true, characterData: true, subtree: true });
      }`),
    toasts: () => js('return window.__toasts || [];'),
    waitToast: (want, ms = TOAST_WAIT_MS) =>
      s.waitFor(`the toast ${JSON.stringify(want)}`, async () => (await st.toasts()).includes(want), ms),
    banner: () => js(`const b = document.getElementById('errorBanner');
      return b.classList.contains('hidden') ? null : {
        text: document.getElementById('errorText').textContent,
        retry: document.getElementById('errorRetry').classList.contains('hidden') ? null
          : document.getElementById('errorRetry').textContent };`),
    resize: (width, height) => s.request('POST', '/window/rect', { width, height }),
  };
  return st;
}

// The window most page tests start from: a fresh home whose saved
// subscription is a local server's (downloaded at start-up), a 30 s script
// timeout and the toasts watched. `stop` ends the window and the server; a
// start that fails ends what it had started before it throws.
async function startSubscribedWindow() {
  const w = { sub: null, k: null, p: null };
  w.stop = async () => {
    if (w.k) await w.k.stop();
    if (w.sub) await w.sub.close();
  };
  try {
    w.sub = await startSubscription();
    w.k = await startKorvale({ setupHome: (home) => seedState(home, { subscriptionURL: w.sub.url }) });
    await w.k.session.setTimeouts({ script: 30000 });
    w.p = steps(w.k.session);
    await w.p.watchToasts();
  } catch (e) {
    await w.stop();
    throw e;
  }
  return w;
}

module.exports = { startSubscription, startSubscribedWindow, seedState, steps, HOSTILE_NAMES, sleep };
