// The three pages on the real window and the real application (no helper
// installed): start-up download, the node list, latency tests, modes,
// settings, rules, link checks, the error banner, accessibility, screenshots
// and quitting. The subscription and the latency targets are local servers.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { startKorvale, exited } = require('./lib/harness');
const { startSubscription, startSubscribedWindow, steps, HOSTILE_NAMES, sleep } = require('./lib/page');
const cases = require('./page_rules_cases');

const { axeViolations } = require('./lib/axe');

test.describe('the pages with a subscription', () => {
  let sub;
  let k;
  let p;
  let world;
  const first = () => sub.nodes[0];

  test.before(async () => {
    world = await startSubscribedWindow();
    ({ sub, k, p } = world);
  });
  test.after(async () => {
    if (world) await world.stop();
  });

  test('start-up downloads the saved subscription and renders it', async () => {
    await p.waitText('nodeCount', `${sub.nodes.length} 个节点`, 40000);
    assert.equal(await p.text('statusText'), '未连接');
    assert.equal(await p.text('statusNode'), first().name);
    assert.equal(await p.text('powerHint'), '点击圆形按钮开始连接');
    assert.equal(await p.text('currentNodeName'), first().name);
    assert.equal(await p.text('currentRegion'), 'HK');
    assert.equal(await p.text('currentNodeAddress'), `127.0.0.1:${first().port}`);
    assert.equal(await p.text('currentLatency'), '—');
    assert.match(await p.text('lastUpdated'), /^更新于 \d{1,2}\/\d{1,2} \d{2}:\d{2}$/);
    // quota header: 48 GiB of 200 GiB, 24 %
    assert.equal(await p.text('usageText'), '套餐已用 48.0 GB / 200 GB');
    assert.equal(await p.text('usageExpire'), '到期 2026/6/30');
    assert.equal(await p.js('return document.getElementById("usageFill").style.width;'), '24%');
    assert.equal(await p.text('helperStatus'), '未安装');
    assert.equal(await p.visible('#helperUninstall'), false);
    // the refresh selected the first node
    assert.deepEqual(await p.js('return [...document.querySelectorAll(".node-row.selected")].map((e) => e.dataset.id);'), [sub.id(first())]);
  });

  test('the node list tells what the refresh left out, and why', async () => {
    await p.tab('nodes');
    assert.equal(await p.text('skippedNotice'), sub.skippedNotice);
    assert.equal(await p.visible('#skippedNotice'), true);
    assert.equal((await p.view()).skippedNotice, sub.skippedNotice);
  });

  test('subscription names with markup are shown as text and run nothing', async () => {
    const shown = await p.js(`return [...document.querySelectorAll('#nodeList .node-name')].map((e) => e.textContent);`);
    for (const name of HOSTILE_NAMES) assert.ok(shown.includes(name), `row for ${name}`);
    const injected = await p.js(`return { pwned: window.__pwned === undefined ? null : window.__pwned,
      foreign: document.querySelectorAll('#nodeList img, #nodeList script, #nodeList [onerror]').length };`);
    assert.deepEqual(injected, { pwned: null, foreign: 0 });
    // identifiers with quotes survive the attribute round trip (the nodes'
    // rows, under the automatic choice's entry)
    const ids = await p.js(`return [...document.querySelectorAll('#nodeList .node-row:not(.auto-row)')].map((e) => e.dataset.id);`);
    assert.deepEqual(ids, sub.nodes.map(sub.id));
  });

  test('a selected name with markup is text wherever the page shows it', async () => {
    await p.tab('nodes');
    // [where, what it shows] for the selected node
    const shown = `const id = arguments[0];
      const row = [...document.querySelectorAll('.node-row')].find((r) => r.dataset.id === id);
      const el = (i) => document.getElementById(i);
      return { card: el('currentNodeName').textContent, cardTitle: el('currentNodeName').title,
        status: el('statusNode').textContent, statusTitle: el('statusNode').title,
        row: row.querySelector('.node-name').textContent, rowTitle: row.querySelector('.node-name').title,
        pill: row.querySelector('.latency-pill').getAttribute('aria-label'),
        foreign: document.querySelectorAll('img:not(.brand-logo), script:not([src]), [onerror]').length,
        pwned: window.__pwned === undefined ? null : window.__pwned };`;
    for (const node of [...sub.nodes.filter((n) => HOSTILE_NAMES.includes(n.name)), first()]) {
      const id = sub.id(node);
      // a real click on the row, found by its identifier (quotes and all)
      await p.js(`document.querySelectorAll('[data-pick]').forEach((e) => e.removeAttribute('data-pick'));
        [...document.querySelectorAll('.node-row')].find((r) => r.dataset.id === arguments[0]).dataset.pick = '';`, id);
      await p.click('[data-pick] .node-name');
      await p.waitFor(`${node.name} selected`, async () => (await p.view()).state.settings.selectedNodeID === id);
      await p.waitFor('the page to show it', () => p.js('return document.getElementById("statusNode").textContent === arguments[0];', node.name));
      assert.deepEqual(await p.js(shown, id), {
        card: node.name, cardTitle: node.name, status: node.name, statusTitle: node.name,
        row: node.name, rowTitle: node.name, pill: `${node.name}：未测速，点击测速`, foreign: 0, pwned: null,
      }, node.name);
    }
  });

  test('the page rules hold in the window\'s script engine', async () => {
    const results = await p.js(`
      const [c] = arguments; const u = window.korvaleUI; const bad = [];
      const check = (what, got, want) => { if (JSON.stringify(got) !== JSON.stringify(want)) bad.push({ what, got, want }); };
      for (const [i, w] of c.friendlyErrorCases) check(['friendlyError', i], u.friendlyError(i), w);
      for (const [i, w] of c.formatBytesCases) check(['formatBytes', i], u.formatBytes(i === 'NaN' ? NaN : i), w);
      for (const [i, h, a] of c.escapeCases) { check(['escapeHTML', i], u.escapeHTML(i), h); check(['escapeAttr', i], u.escapeAttr(i), a); }
      for (const [i, w] of c.countRulesCases) check(['countRules', i], u.countRules(i), w);
      for (const [i, w] of c.httpLinkCases) check(['isHttpLink', i], u.isHttpLink(i), w);
      for (const [i, w] of c.latencyClassCases) check(['latencyClass', i], u.latencyClass(i), w);
      for (const [i, w] of c.protocolLabelCases) check(['protocolLabel', i], u.protocolLabel(i), w);
      for (const [args, w] of c.chartPointsCases) check(['chartPoints', args], u.chartPoints(...args), w);
      const v = c.visibleNodesCases;
      for (const [q, s, w] of v.cases) check(['visibleNodes', q, s], u.visibleNodes(v.nodes, q, s, v.latencies).map((n) => n.name), w);
      const local = new Date(2025, 2, 15, 9, 5).toISOString();
      check(['formatTime'], u.formatTime(local), '更新于 3/15 09:05');
      check(['formatDate'], u.formatDate(local), '2025/3/15');
      check(['formatTime none'], [u.formatTime(null), u.formatTime('x'), u.formatDate(null)], ['尚未更新', '尚未更新', '']);
      return bad;`, {
      ...cases,
      // JSON cannot carry NaN, undefined or objects with methods; the
      // engine-side check rebuilds the first two and skips the last.
      friendlyErrorCases: cases.friendlyErrorCases.filter(([i]) => !(i && typeof i.toString === 'function' && i.toString !== Object.prototype.toString)),
      formatBytesCases: cases.formatBytesCases.map(([i, w]) => [Number.isNaN(i) ? 'NaN' : i === undefined ? null : i, w]),
    });
    assert.deepEqual(results, []);
  });

  test('searching and sorting the list', async () => {
    await p.tab('nodes');
    await p.type('#nodeSearch', '香港');
    await p.waitText('nodeCount', `2 / ${sub.nodes.length} 个节点`);
    assert.equal(await p.visible('#nodeSearchClear'), true);
    // the region code, the server and the protocol are searched too
    await p.clear('#nodeSearch');
    await p.type('#nodeSearch', 'VLESS');
    await p.waitText('nodeCount', `3 / ${sub.nodes.length} 个节点`);
    await p.type('#nodeSearch', 'nothing-like-this');
    await p.waitFor('the no-match state', () => p.js('return document.querySelector("#nodeList .empty-title")?.textContent;'));
    assert.equal(await p.js('return document.querySelector("#nodeList .empty-title").textContent;'), '没有匹配的节点');
    await p.click('#nodeList [data-action="clear-search"]');
    await p.waitText('nodeCount', `${sub.nodes.length} 个节点`);
    assert.equal(await p.js('return document.getElementById("nodeSearch").value;'), '');
    assert.equal(await p.visible('#nodeSearchClear'), false);

    await p.type('#nodeSearch', 'hk');
    await p.click('#nodeSearchClear');
    await p.waitText('nodeCount', `${sub.nodes.length} 个节点`);
    assert.equal(await p.js('return document.activeElement.id;'), 'nodeSearch');

    await p.click('#nodeSort option[value="name"]');
    const collator = new Intl.Collator('zh-CN');
    const wantByName = JSON.stringify(sub.nodes.map((n) => n.name).sort(collator.compare));
    const names = () => p.js(`return JSON.stringify([...document.querySelectorAll('#nodeList .node-row:not(.auto-row) .node-name')].map((e) => e.textContent));`);
    await p.waitFor('the list in name order', async () => (await names()) === wantByName).catch(async (e) => {
      assert.deepEqual(JSON.parse(await names()), JSON.parse(wantByName), e.message);
    });
    await p.click('#nodeSort option[value="default"]');
  });

  // This world has no core to run (the probe core runs only inside a network
  // namespace): a test of one node fails like an unreachable node, a test of
  // all nodes says why. Figures through the real core: tests/app.
  test('one latency test without a core toasts and marks the node failed', async () => {
    const target = sub.nodes[2];
    await p.watchToasts();
    const pill = `.node-row[data-id="${sub.id(target)}"] .latency-pill`;
    await p.click(pill);
    await p.waitToast('测速失败，这个节点可能暂时不可用');
    assert.deepEqual(await p.js('return [...document.querySelectorAll(".node-row.selected")].map((e) => e.dataset.id);'), [sub.id(first())], 'the test selected nothing');
    assert.equal(await p.banner(), null, 'a failed probe uses no banner');
    // the button is free again and tells the failure apart from never tested
    const restored = await p.js('const b = document.querySelector(arguments[0]); return [b.textContent, b.className, b.disabled];', pill);
    assert.deepEqual(restored, ['失败', 'latency-pill bad', false]);
  });

  test('testing all nodes without a core says why', async () => {
    await p.click('#testAll');
    await p.waitFor('the banner naming the missing core', () => p.banner().then((b) => b && b.text.startsWith('找不到代理内核')), 20000);
    assert.equal(await p.text('testAll'), '全部测速');
    assert.deepEqual((await p.view()).latencyFailures, {}, 'nothing was measured, so nothing failed');
    await p.click('#dismissError');
    assert.equal(await p.banner(), null);
  });

  // A command's button is disabled from the turn of its press until it ends,
  // so a second press cannot start the work twice (a second probe core over
  // every node, a second save). Read in the same script turn as the click.
  test('a busy button takes no second press', async () => {
    const buttons = [
      { tab: 'nodes', id: 'testAll', busy: '测速中…', idle: '全部测速' },
      { tab: 'settings', id: 'saveRules', busy: '保存中…' },
      { tab: 'settings', id: 'refreshAll', busy: '更新中…' },
      { tab: 'settings', id: 'saveLatencyTestURL', busy: '保存中…' },
    ];
    for (const b of buttons) {
      await p.tab(b.tab);
      const idle = b.idle || (await p.text(b.id)).trim();
      const pressed = await p.js(`const b = document.getElementById(arguments[0]);
        b.click();
        return [b.disabled, b.textContent.trim()];`, b.id);
      assert.deepEqual(pressed, [true, b.busy], `${b.id} while its command runs`);
      await p.waitFor(`${b.id} to be free again`, () => p.js('const b = document.getElementById(arguments[0]); return !b.disabled && b.textContent.trim() === arguments[1];', b.id, idle), 30000);
    }
    await p.js('document.getElementById("dismissError")?.click();');
    await p.tab('nodes');
  });

  test('selecting a node by click and by keyboard', async () => {
    const target = sub.nodes[3];
    await p.watchToasts();
    await p.click(`.node-row[data-id="${sub.id(target)}"] .node-name`);
    await p.waitFor('the row to be selected', () => p.js(`return document.querySelector('.node-row.selected')?.dataset.id;`).then((id) => id === sub.id(target)));
    assert.equal(await p.js('return document.querySelectorAll(".node-row.selected .node-check").length;'), 1);
    assert.equal(await p.js('return document.querySelector(".node-row.selected .node-select").getAttribute("aria-pressed");'), 'true');
    assert.equal(await p.text('currentNodeName'), target.name);
    assert.equal((await p.view()).state.settings.selectedNodeID, sub.id(target));

    await p.click(`.node-row[data-id="${sub.id(target)}"] .node-name`);
    await p.waitToast('这已经是当前节点');

    const next = sub.nodes[4];
    await p.js(`document.querySelector('.node-row[data-id="${sub.id(next)}"] .node-select').focus();`);
    await p.key('\uE007');
    await p.waitFor('Enter to select', async () => (await p.view()).state.settings.selectedNodeID === sub.id(next));
    await p.waitFor('the page to show the selection', () => p.js(`return document.querySelector('.node-row.selected')?.dataset.id;`).then((id) => id === sub.id(next)));
    // the list was drawn anew; the keyboard's place is the chosen row
    assert.deepEqual(await p.js('const a = document.activeElement; return [a.className, a.closest(".node-row")?.dataset.id];'),
      ['node-select', sub.id(next)]);

    // the home card follows the selection and opens the list
    await p.tab('home');
    assert.equal(await p.text('currentNodeName'), next.name);
    await p.click('#currentNodeCard');
    assert.equal(await p.js('return document.querySelector(".page.active").id;'), 'page-nodes');
  });

  // The page's side of the live chart, fed with events as the shell sends
  // them (connected.world.js sees it with a real connection).
  test('the traffic chart: the last minute while connected, drawn only when it changes, told as text', async () => {
    await p.tab('home');
    const real = await p.view();
    const dispatch = (name, payload) => p.js('window.__korvaleDispatch(arguments[0], arguments[1]);', name, payload);
    const chart = () => p.js(`const c = document.getElementById('trafficChart');
      return { shown: !c.classList.contains('hidden'), label: c.getAttribute('aria-label'),
        down: document.getElementById('chartDown').getAttribute('points'),
        up: document.getElementById('chartUp').getAttribute('points') };`);
    assert.equal((await chart()).shown, false, 'no chart while disconnected');
    await dispatch('status', { status: 'connected' });
    const KiB = 1024;
    for (const [down, up] of [[0, 0], [50 * KiB, 5 * KiB], [100 * KiB, 10 * KiB]]) {
      await dispatch('traffic', { downRate: down, upRate: up, totalUp: 0, totalDown: 0 });
    }
    const drawn = await chart();
    assert.equal(drawn.shown, true);
    assert.equal(drawn.label, '最近一分钟：下载最高 100 KB/s，上传最高 10.0 KB/s');
    // the newest sample at the right edge, the peak near the top (10 % room)
    assert.match(drawn.down, / 115\.9,36 118,19\.6 120,3\.3$/);
    assert.equal(drawn.down.split(' ').length, 60, 'one point a second for a minute');
    assert.equal(await p.text('downRate'), '100 KB/s');
    // a sample that changes no line leaves the chart alone; one that does redraws it
    await p.js(`window.__chartWrites = 0;
      window.__chartObserver = new MutationObserver((m) => { window.__chartWrites += m.length; });
      window.__chartObserver.observe(document.getElementById('trafficChart'), { attributes: true, subtree: true });`);
    await dispatch('status', { status: 'connected' });
    await dispatch('traffic', { downRate: 20 * KiB, upRate: KiB, totalUp: 0, totalDown: 0 });
    assert.ok(await p.js('return window.__chartWrites;') > 0, 'a new sample redraws');
    await p.js('window.__chartWrites = 0;');
    await p.tab('nodes');
    await dispatch('traffic', { downRate: 30 * KiB, upRate: KiB, totalUp: 0, totalDown: 0 });
    assert.equal(await p.js('return window.__chartWrites;'), 0, 'nothing is drawn on another page');
    await p.tab('home');
    assert.ok(await p.js('return window.__chartWrites;') > 0, 'back on the home page it catches up');
    // the real view again: disconnected, no chart, the view's figures
    await dispatch('status', { status: real.status });
    assert.equal((await chart()).shown, false);
    assert.equal(await p.text('downRate'), '0 B/s');
    // a new connection without traffic: its first sample draws the flat
    // line, the next identical one draws nothing at all
    const idle = { downRate: 0, upRate: 0, totalUp: 0, totalDown: 0 };
    await dispatch('status', { status: 'connected' });
    await dispatch('traffic', idle);
    assert.equal((await chart()).label, '最近一分钟没有流量');
    await p.js('window.__chartWrites = 0;');
    await dispatch('traffic', idle);
    assert.equal(await p.js('return window.__chartWrites;'), 0, 'an unchanged line is not drawn again');
    await p.js('window.__chartObserver.disconnect();');
    await dispatch('status', { status: real.status });
  });

  // The command points at the mixed port, which serves only while connected
  // through the system proxy (connected.world.js copies it for real).
  test('复制终端代理命令 is offered only while connected through the system proxy', async () => {
    await p.tab('home');
    const real = await p.view();
    const dispatch = (name, payload) => p.js('window.__korvaleDispatch(arguments[0], arguments[1]);', name, payload);
    const settings = real.state.settings;
    for (const [status, useTUN, offered] of [
      ['disconnected', false, false],
      ['connecting', false, false],
      ['connected', false, true],
      ['connected', true, false],
      ['error', false, false],
    ]) {
      await dispatch('settings', { ...settings, useTUN });
      await dispatch('status', { status });
      assert.equal(await p.visible('#copyProxyCommand'), offered, `${status}${useTUN ? ' in TUN mode' : ''}`);
    }
    await dispatch('settings', settings);
    await dispatch('status', { status: real.status });
  });

  test('the mode segments', async () => {
    await p.tab('home');
    await p.watchToasts();
    await p.click('#modeSegmented [data-mode="rule"]');
    await p.waitToast('当前已经是规则分流模式');
    await p.click('#modeSegmented [data-mode="global"]');
    await p.waitToast('已切换为全局代理');
    const state = await p.js(`return [...document.querySelectorAll('#modeSegmented button')].map((b) => [b.dataset.mode, b.classList.contains('active'), b.getAttribute('aria-pressed')]);`);
    assert.deepEqual(state, [['rule', false, 'false'], ['global', true, 'true'], ['direct', false, 'false']]);
    assert.equal((await p.view()).state.settings.mode, 'global');
    await p.click('#modeSegmented [data-mode="direct"]');
    await p.waitToast('已切换为直连');
    assert.equal((await p.view()).state.settings.mode, 'direct');
  });

  test('every switch and the update interval save their setting', async () => {
    await p.tab('settings');
    const switches = [
      ['adBlockToggle', 'adBlock', null],
      ['bypassLANToggle', 'bypassLAN', null],
      ['insecureToggle', 'allowInsecure', null],
      ['utlsToggle', 'utlsEnabled', null],
      ['verboseToggle', 'verboseLog', null],
      ['autoStartToggle', 'autoStart', ['已开启开机自启动', '已关闭开机自启动']],
      ['tunToggle', 'useTUN', ['已开启 TUN 模式', '已切换回系统代理']],
    ];
    for (const [id, key, announce] of switches) {
      const before = (await p.view()).state.settings[key];
      for (const want of [!before, before]) {
        await p.watchToasts();
        // the visible track is what a user clicks
        await p.click(`#${id} + .switch`);
        await p.waitFor(`${key} = ${want}`, async () => (await p.view()).state.settings[key] === want);
        await p.waitFor(`#${id} to show ${want}`, () => p.js('return document.getElementById(arguments[0]).checked === arguments[1];', id, want));
        if (announce) await p.waitToast(want ? announce[0] : announce[1]);
        if (key === 'useTUN' && want) {
          // the helper is not installed here
          assert.ok((await p.toasts()).includes('首次连接时会请求安装网络组件'));
          await p.tab('home');
          assert.equal(await p.text('powerHint'), 'TUN 模式需要先安装网络组件，首次连接时会提示授权');
          await p.tab('settings');
        }
      }
    }
    // Tab onto 开机自启动 from the open rules section: the page area brings
    // the switch into view, the document stays where it is (checked by p.key)
    await p.js('document.getElementById("advancedRules").open = true; document.getElementById("saveRules").focus();');
    await p.key('\uE004');
    assert.equal(await p.js('return document.activeElement.id;'), 'autoStartToggle');
    await p.js('document.getElementById("advancedRules").open = false; document.activeElement.blur();');

    await p.watchToasts();
    await p.click('#autoUpdateHours option[value="12"]');
    await p.waitToast('自动更新间隔已保存');
    assert.equal((await p.view()).state.settings.autoUpdateHours, 12);
    assert.equal(await p.js('return document.getElementById("autoUpdateHours").value;'), '12');
  });

  test('a view that arrives leaves the control with the focus alone', async () => {
    await p.tab('settings');
    const saved = (await p.view()).state.settings;
    // Resolves once the page has rendered the "settings" event that a change
    // made behind the page's back sends (the page's own listener runs first).
    let mode = saved.mode === 'global' ? 'rule' : 'global';
    const nextView = async () => {
      mode = mode === 'global' ? 'rule' : 'global';
      return k.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        const off = window.korvale.events.on('settings', () => { off(); done(true); });
        window.korvale.App.SetMode(arguments[0]).catch((e) => { off(); done(String(e)); });`, [mode]);
    };
    // [control, property, what the user has put there, the saved value]
    const cases = [
      ['latencyTestURL', 'value', 'https://typed.example/204', saved.latencyTestURL || ''],
      ['verboseToggle', 'checked', !saved.verboseLog, !!saved.verboseLog],
      ['autoUpdateHours', 'value', '3', String(saved.autoUpdateHours)],
    ];
    const shown = (id, prop) => p.js('return document.getElementById(arguments[0])[arguments[1]];', id, prop);
    for (const [id, prop, users, want] of cases) {
      assert.notEqual(users, want, id);
      await p.js('const e = document.getElementById(arguments[0]); e.focus(); e[arguments[1]] = arguments[2];', id, prop, users);
      assert.equal(await nextView(), true);
      assert.equal(await shown(id, prop), users, `${id} keeps what the user has put there`);
      await p.js('document.getElementById(arguments[0]).blur();', id);
      assert.equal(await nextView(), true);
      assert.equal(await shown(id, prop), want, `${id} shows the saved value once the focus has left`);
    }
    assert.equal((await p.view()).state.settings.verboseLog, saved.verboseLog, 'nothing was saved');
  });

  test('text can be selected only in the fields and the help texts', async () => {
    const selectable = [
      '#subscriptionURL', '#customProxyRules', '#customDirectRules', '#nodeSearch', '.help', '#subscriptionError',
    ];
    const fixed = ['#statusText', '#errorText', '#toast', '#nodeList .node-name', '.row-hint', '.about-row', '.page-title'];
    const got = await p.js(`return arguments[0].map((css) => getComputedStyle(document.querySelector(css)).webkitUserSelect);`,
      [...selectable, ...fixed]);
    assert.deepEqual(got, [...selectable.map(() => 'text'), ...fixed.map(() => 'none')]);
  });

  test('custom rules: the summary counts the fields, saving keeps the text as typed', async () => {
    await p.tab('settings');
    assert.equal(await p.js('return document.getElementById("advancedRules").open;'), false);
    await p.click('#advancedRules summary');
    assert.equal(await p.text('rulesSummary'), '未添加自定义规则');
    const proxyText = 'google.com，suffix:openai.com\n#note\nip:203.0.113.0/24 ';
    // WebDriver types a line break as the Enter key
    await p.type('#customProxyRules', proxyText.replace(/\n/g, '\uE007'));
    await p.type('#customDirectRules', 'intranet.example.com');
    assert.equal(await p.text('rulesSummary'), '3 条强制代理 · 1 条强制直连');
    await p.watchToasts();
    await p.click('#saveRules');
    await p.waitToast('自定义规则已保存');
    const saved = (await p.view()).state.settings;
    assert.equal(saved.customProxyRules, proxyText);
    assert.equal(saved.customDirectRules, 'intranet.example.com');
    assert.equal(await p.text('saveRules'), '保存规则');
  });

  test('custom rules: a line the core would refuse is named under its field and nothing is saved', async () => {
    await p.tab('settings');
    const before = (await p.view()).state.settings;
    // [field, text typed (Enter for a line break), the line shown under it]
    const cases = [
      ['customProxyRules', 'a.com\uE007b.com\uE007suffix:', '第 3 行：suffix: 后面缺少域名'],
      ['customDirectRules', 'ip:10.0.0.0/99', '第 1 行：“ip:10.0.0.0/99” 不是有效的 IP 地址或网段（如 10.0.0.0/8）'],
    ];
    for (const [field, typed, shown] of cases) {
      await p.clear(`#${field}`);
      await p.type(`#${field}`, typed);
      await p.watchToasts();
      await p.click('#saveRules');
      await p.waitFor(`the error under ${field}`, () => p.visible(`#${field}Error`));
      assert.equal(await p.text(`${field}Error`), shown);
      const look = await p.js(`const e = document.getElementById(arguments[0]);
        return { red: getComputedStyle(e).color === getComputedStyle(document.querySelector('.field-error')).color
                   && getComputedStyle(e).color !== getComputedStyle(document.body).color,
                 invalid: document.getElementById(arguments[1]).getAttribute('aria-invalid'),
                 focus: document.activeElement.id };`, `${field}Error`, field);
      assert.deepEqual(look, { red: true, invalid: 'true', focus: field });
      assert.equal(await p.banner(), null);
      assert.ok(!(await p.toasts()).includes('自定义规则已保存'));
      const saved = (await p.view()).state.settings;
      assert.equal(saved.customProxyRules, before.customProxyRules);
      assert.equal(saved.customDirectRules, before.customDirectRules);
      // typing again clears the line
      await p.type(`#${field}`, ' ');
      assert.equal(await p.visible(`#${field}Error`), false);
      await p.js('const e = document.getElementById(arguments[0]); e.value = arguments[1]; e.dispatchEvent(new Event("input"));',
        field, before[field]);
    }
  });

  test('the link field: empty, ftp:// and HTTPS://', async () => {
    await p.tab('settings');
    await p.clear('#subscriptionURL');
    await p.click('#saveSubscription');
    assert.equal(await p.text('subscriptionError'), '请填写订阅链接');
    assert.equal(await p.visible('#subscriptionError'), true);
    assert.equal(await p.js('return document.activeElement.id;'), 'subscriptionURL');

    await p.type('#subscriptionURL', 'ftp://h/x');
    assert.equal(await p.visible('#subscriptionError'), false, 'typing hides the error');
    await p.click('#saveSubscription');
    assert.equal(await p.text('subscriptionError'), '链接需要以 http:// 或 https:// 开头');

    // The saved link again, its scheme in capitals: the same subscription.
    const requests = sub.requests;
    const upper = sub.url.replace(/^http:/, 'HTTP:');
    await p.clear('#subscriptionURL');
    await p.type('#subscriptionURL', `  ${upper}  `);
    await p.type('#subscriptionURL', '\uE007'); // Enter adds as well
    await p.waitFor('the refusal', () => p.banner());
    assert.match((await p.banner()).text, /^这个订阅已经添加过了：「.+」$/);
    assert.equal(sub.requests, requests, 'nothing downloaded');
    assert.equal((await p.view()).state.subscriptions.length, 1);
    assert.equal(await p.text('saveSubscription'), '添加订阅');
    await p.js('document.getElementById("dismissError").click();');
    await p.clear('#subscriptionURL');
  });

  test('the latency test address: saved, http:// refused under the field, empty is the default', async () => {
    await p.tab('settings');
    const own = 'https://probe.example/ok';
    await p.clear('#latencyTestURL');
    await p.type('#latencyTestURL', own);
    await p.watchToasts();
    await p.click('#saveLatencyTestURL');
    await p.waitToast('测速地址已保存');
    assert.equal((await p.view()).state.settings.latencyTestURL, own);
    assert.equal(await p.text('saveLatencyTestURL'), '保存测速地址');

    await p.clear('#latencyTestURL');
    await p.type('#latencyTestURL', 'http://probe.example/ok');
    await p.click('#saveLatencyTestURL');
    await p.waitFor('the field error', () => p.visible('#latencyTestError'));
    assert.equal(await p.text('latencyTestError'), '测速地址必须是以 https:// 开头的网址');
    const banner = await p.banner();
    assert.ok(!banner || !banner.text.includes('测速地址'), 'the refusal stays under the field');
    assert.equal(await p.js('return document.activeElement.id;'), 'latencyTestURL');
    assert.equal((await p.view()).state.settings.latencyTestURL, own, 'nothing was saved');

    await p.clear('#latencyTestURL');
    await p.type('#latencyTestURL', ' ');
    assert.equal(await p.visible('#latencyTestError'), false, 'typing hides the error');
    await p.watchToasts();
    await p.type('#latencyTestURL', '\uE007'); // Enter saves as well
    await p.waitToast('测速地址已保存');
    assert.equal((await p.view()).state.settings.latencyTestURL, 'https://www.gstatic.com/generate_204');
  });

  test('a new link is added only when it yields nodes; a stalled download can be cancelled', async () => {
    await p.tab('settings');
    const before = (await p.view()).state.subscriptions;
    const typo = sub.url.replace('/sub?', '/sbu?');
    await p.clear('#subscriptionURL');
    await p.type('#subscriptionURL', typo);
    await p.click('#saveSubscription');
    await p.waitFor('the failure in the banner', async () => (await p.banner()) !== null);
    assert.equal((await p.banner()).text, '新的订阅没有添加：订阅服务器返回 HTTP 500');
    assert.deepEqual((await p.view()).state.subscriptions, before);
    assert.equal(await p.js('return document.getElementById("subscriptionURL").value;'), typo, 'the typed link stays to be corrected');

    // a server that takes the connection and never answers
    const sockets = [];
    const stalled = net.createServer((sock) => sockets.push(sock));
    await new Promise((r) => stalled.listen(0, '127.0.0.1', r));
    try {
      await p.clear('#subscriptionURL');
      await p.type('#subscriptionURL', `http://127.0.0.1:${stalled.address().port}/sub`);
      await p.watchToasts();
      await p.click('#saveSubscription');
      await p.waitFor('the download to reach the server', () => sockets.length > 0);
      assert.equal(await p.text('saveSubscription'), '添加中…');
      assert.equal(await p.visible('#cancelRefresh'), true);
      await p.click('#cancelRefresh');
      await p.waitToast('已取消更新，订阅保持不变');
      await p.waitText('saveSubscription', '添加订阅');
      assert.equal(await p.visible('#cancelRefresh'), false);
      assert.equal(await p.banner(), null);
      assert.deepEqual((await p.view()).state.subscriptions, before);
    } finally {
      sockets.forEach((sock) => sock.destroy());
      stalled.close();
    }
    await p.clear('#subscriptionURL');
  });

  test('a failed refresh: banner, dismissal that holds, retry', async () => {
    sub.fail = true;
    await p.tab('nodes');
    await p.watchToasts();
    await p.tab('settings');
    // where the page's content sits: the banner is laid over it, never pushes it
    const contentTop = () => p.js('return document.querySelector(".page.active").getBoundingClientRect().top;');
    const topBefore = await contentTop();
    await p.click('#refreshAll');
    await p.waitFor('the refresh to report its failure', () => p.banner().then((b) => b && b.retry === '重新更新'), 30000);
    assert.equal(await contentTop(), topBefore, 'the banner moved the content');
    const banner = await p.banner();
    assert.equal(banner.retry, '重新更新');
    assert.ok(banner.text.length > 0);
    assert.equal((await p.view()).error, banner.text, 'the banner shows the application\'s text');
    assert.equal(await p.text('nodeCount'), `${sub.nodes.length} 个节点`, 'a failed refresh keeps the nodes');

    await p.click('#dismissError');
    assert.equal(await p.banner(), null);
    // the pages drawn again from the view that still carries the error
    await p.tab('nodes');
    await p.tab('home');
    assert.equal(await p.banner(), null, 'a dismissed banner stays closed');
    // an unrelated command that succeeds does not bring it back
    await p.tab('settings');
    for (let i = 0; i < 2; i++) {
      await p.watchToasts();
      await p.click('#autoStartToggle + .switch');
      await p.waitFor('the switch saved', () => p.toasts().then((t) => t.some((x) => x.includes('开机自启动'))));
      assert.equal(await p.banner(), null, 'a dismissed banner stays closed after another command');
    }

    // the next command brings it back, and its retry repairs the refresh
    await p.tab('settings');
    await p.click('#refreshAll');
    await p.waitFor('the banner again', () => p.banner().then((b) => b && b.retry === '重新更新'), 30000);
    assert.equal(await p.visible('#toast'), false, 'the progress toast went with the failure');
    sub.fail = false;
    await p.watchToasts();
    await p.click('#errorRetry');
    await p.waitToast(`订阅已更新，共 ${sub.nodes.length} 个节点`, 20000);
    assert.equal(await p.banner(), null);
  });

  test('an error lasts until a command of its own kind succeeds', async () => {
    await p.tab('nodes');
    // a row whose node has left the list behind the page's back
    const gone = '127.0.0.1|1|已删除的节点';
    await p.js('document.querySelectorAll(".node-row")[1].dataset.id = arguments[0];', gone);
    await p.click(`.node-row[data-id="${gone}"] .node-name`);
    const failed = { text: '节点不存在', retry: '重试' };
    await p.waitFor('the failed selection', async () => JSON.stringify(await p.banner()) === JSON.stringify(failed));
    assert.equal((await p.view()).error, '节点不存在');
    // a state event with the same error keeps the retry of the selection
    const pill = `.node-row[data-id="${sub.id(sub.nodes[2])}"] .latency-pill`;
    await p.js('document.querySelector(arguments[0]).dataset.before = "1";', pill);
    await p.click(pill);
    await p.waitFor('the redrawn list', () => p.js('return !document.querySelector(arguments[0]).dataset.before;', pill));
    assert.deepEqual(await p.banner(), failed);

    // choosing another node works: the banner goes, and a later view that
    // still carries the old text does not bring it back
    const other = sub.nodes[3];
    await p.click(`.node-row[data-id="${sub.id(other)}"] .node-name`);
    await p.waitFor('the selection', async () => (await p.view()).state.settings.selectedNodeID === sub.id(other));
    await p.waitFor('the banner to go', async () => (await p.banner()) === null);
    await p.js('document.querySelector(arguments[0]).dataset.before = "1";', pill);
    await p.click(pill);
    await p.waitFor('the redrawn list', () => p.js('return !document.querySelector(arguments[0]).dataset.before;', pill));
    assert.equal(await p.banner(), null);
    await p.click(`.node-row[data-id="${sub.id(first())}"] .node-name`);
    await p.waitFor('the first node again', async () => (await p.view()).state.settings.selectedNodeID === sub.id(first()));
  });

  test('no serious or critical accessibility findings on the three pages', async () => {
    for (const page of ['home', 'nodes', 'settings']) {
      await p.tab(page);
      if (page === 'settings') await p.js('document.getElementById("advancedRules").open = true;');
      assert.deepEqual(await axeViolations(k), [], page);
      // what lies below the fold is checked where a user sees it (the
      // contrast checks skip what is scrolled out of view)
      await p.js('document.getElementById("pageArea").scrollTop = 1e6;');
      assert.deepEqual(await axeViolations(k), [], `${page}, scrolled to its end`);
      await p.checkLayout(`scrolling the ${page} page`);
    }
  });

  test('screenshots, 430 x 800 and 430 x 700, disconnected', async () => {
    await p.js('document.getElementById("toast").classList.add("hidden");');
    for (const height of [800, 700]) {
      await p.resize(430, height);
      await p.waitFor(`a ${height} px window`, () => p.js('return innerHeight === arguments[0];', height));
      const hero = await p.js('return [getComputedStyle(document.getElementById("hero")).height, getComputedStyle(document.getElementById("powerButton")).width];');
      assert.deepEqual(hero, height <= 720 ? ['162px', '116px'] : ['194px', '130px']);
      for (const page of ['home', 'nodes', 'settings']) {
        await p.tab(page);
        await sleep(250);
        await k.screenshot(`disconnected-${page}-430x${height}`);
      }
    }
    // at the smallest window the link field shows its whole example link
    await p.resize(400, 680);
    await p.waitFor('a 400 x 680 window', () => p.js('return innerWidth === 400 && innerHeight === 680;'));
    await p.tab('settings');
    const [need, room] = await p.js(`const f = document.getElementById('subscriptionURL'); const cs = getComputedStyle(f);
      const probe = document.createElement('span');
      probe.style.cssText = 'position: fixed; white-space: pre; visibility: hidden';
      probe.style.font = cs.font; probe.style.letterSpacing = cs.letterSpacing; probe.textContent = f.placeholder;
      document.body.appendChild(probe); const w = probe.getBoundingClientRect().width; probe.remove();
      return [w, f.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)];`);
    assert.ok(need <= room, `the placeholder needs ${need} px of ${room}`);
    await k.screenshot('disconnected-settings-400x680');
    await p.checkLayout('the smallest window');

    // the toast floats 84 px above the bottom edge whatever the height
    await p.js('document.getElementById("toast").textContent = "x"; document.getElementById("toast").classList.remove("hidden");');
    const gap = await p.js('return innerHeight - document.getElementById("toast").getBoundingClientRect().bottom;');
    await p.js('document.getElementById("toast").classList.add("hidden");');
    assert.equal(Math.round(gap), 84);
  });

  test('quitting while disconnected asks nothing', async () => {
    await p.tab('settings');
    const gone = exited(k.app.proc);
    // the window may close before the click is answered
    await p.click('#quitButton').catch(() => {});
    const result = await Promise.race([gone, sleep(30000).then(() => 'still running')]);
    assert.notEqual(result, 'still running');
  });
});

test.describe('the pages without a subscription', () => {
  let sub;
  let k;
  let p;
  test.before(async () => {
    sub = await startSubscription();
    k = await startKorvale();
    await k.session.setTimeouts({ script: 30000 });
    p = steps(k.session);
  });
  test.after(async () => {
    if (k) await k.stop();
    if (sub) await sub.close();
  });

  test('empty states, and the power button asks for a link first', async () => {
    await p.waitText('statusText', '未连接', 40000);
    assert.equal(await p.text('powerHint'), '请先在「设置」里填写订阅链接');
    for (const id of ['currentNodeCard', 'modeBlock', 'trafficCard']) assert.equal(await p.visible(`#${id}`), false, id);
    assert.equal(await p.visible('#statusNode'), false);
    await p.tab('nodes');
    assert.equal(await p.js('return document.querySelector("#nodeList .empty-title").textContent;'), '还没有节点');
    assert.equal(await p.js('return document.querySelector("#nodeList [data-action]").textContent;'), '去填写订阅');

    await p.tab('home');
    await p.click('#powerButton');
    await p.waitFor('the banner', () => p.banner());
    assert.deepEqual(await p.banner(), { text: '请先在「设置」里填写订阅链接。', retry: '重新检查' });
    assert.equal(await p.js('return [document.querySelector(".page.active").id, document.activeElement.id];').then(String), 'page-settings,subscriptionURL');
    await p.click('#errorRetry');
    await p.waitFor('the banner of the refresh', () => p.banner().then((b) => b && b.text === '请先填写订阅链接，然后再更新节点。'));
    assert.deepEqual(await p.banner(), { text: '请先填写订阅链接，然后再更新节点。', retry: '重新检查' });
  });

  test('a link whose host does not resolve: the friendly text, no progress toast beside it', async () => {
    await p.tab('settings');
    await p.clear('#subscriptionURL');
    await p.type('#subscriptionURL', 'http://sub.example.invalid/sub?token=t0k3n');
    await p.watchToasts();
    await p.click('#saveSubscription');
    await p.waitFor('the failed download', () => p.banner().then((b) => b && b.retry === '重新更新'), 30000);
    assert.deepEqual(await p.banner(), { text: '无法解析服务器地址，请检查网络或订阅', retry: '重新更新' });
    assert.match((await p.view()).error, /lookup sub\.example\.invalid/, 'the application\'s own text');
    assert.ok((await p.toasts()).includes('正在下载节点，请稍候…'));
    assert.equal(await p.visible('#toast'), false, 'the progress toast went with the failure');
  });

  test('a new link whose download fails is not added; added once it yields nodes', async () => {
    sub.fail = true;
    await p.clear('#subscriptionURL');
    await p.type('#subscriptionURL', sub.url);
    await p.click('#saveSubscription');
    await p.waitFor('the failed download', () => p.banner().then((b) => b && b.retry === '重新更新' && !b.text.startsWith('无法解析')));
    assert.equal((await p.banner()).text, '新的订阅没有添加：订阅服务器返回 HTTP 500');
    assert.deepEqual((await p.view()).state.subscriptions, []);
    sub.fail = false;
    await p.tab('nodes');
    assert.equal(await p.js('return document.querySelector("#nodeList [data-action]").dataset.action;'), 'settings');
    await p.tab('home');
    assert.equal(await p.text('powerHint'), '请先在「设置」里填写订阅链接');
    await p.tab('settings');
    assert.equal(await p.js('return document.getElementById("subscriptionURL").value;'), sub.url);
    await p.watchToasts();
    await p.click('#saveSubscription');
    await p.waitFor('the subscription added', async () => (await p.view()).state.subscriptions.length === 1, 20000);
    const added = (await p.view()).state.subscriptions[0];
    await p.waitToast(`已添加「${added.displayName}」，共 ${sub.nodes.length} 个节点`);
    assert.ok((await p.toasts()).includes('正在下载节点，请稍候…'));
    assert.equal((await p.view()).state.subscriptions[0].url, sub.url);
    assert.equal(await p.js('return document.getElementById("subscriptionURL").value;'), '', 'the field is free for the next');
    assert.equal((await p.view()).status, 'disconnected', 'it did not connect');
  });

});
