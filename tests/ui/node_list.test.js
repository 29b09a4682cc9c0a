// The node list in the real window: a list of tens of thousands of nodes
// (only the rows in view are elements, the search answers once the keys
// pause, the keyboard reaches every row), subscriptions as groups that fold,
// a search and an order across the groups, and long names that differ only
// at the end. Timings are bench/node_list.sh's; here only outcomes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startKorvale } = require('./lib/harness');
const { seedState, steps } = require('./lib/page');
const { startNodeList, nodeName } = require('./lib/node_lists');
const { axeViolations } = require('./lib/axe');

const KEY = { down: '\uE015', up: '\uE013', home: '\uE011', end: '\uE010', enter: '\uE007', space: '\uE00D' };

// Presses keys one after the other where the focus is, in one request,
// then checks the layout.
async function pressKeys(k, p, keys) {
  const actions = keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
  await k.session.request('POST', '/actions', { actions: [{ type: 'key', id: 'kb', actions }] });
  await p.checkLayout(`the keys ${JSON.stringify(keys)}`);
}

const FOCUSED = `const a = document.activeElement; const slot = a.closest('.list-slot');
  const area = document.getElementById('pageArea').getBoundingClientRect(); const r = a.getBoundingClientRect();
  return { cls: a.className, name: slot && slot.querySelector('.node-name, .group-name')?.textContent,
    inView: r.top >= area.top - 1 && r.bottom <= area.bottom + 1 };`;
const SLOTS = 'return document.querySelectorAll("#nodeList .list-slot").length;';
// The names of the node rows drawn (other kinds of rows left out).
const NAMES = 'return [...document.querySelectorAll("#nodeList .list-node .node-name")].map((e) => e.textContent);';

test.describe('a list of 20,000 nodes', () => {
  const COUNT = 20000;
  let list;
  let k;
  let p;

  test.before(async () => {
    list = await startNodeList(COUNT);
    k = await startKorvale({ setupHome: (home) => seedState(home, { subscriptionURL: list.url }) });
    await k.session.setTimeouts({ script: 60000 });
    p = steps(k.session);
    await p.waitText('nodeCount', `${COUNT} 个节点`, 120000);
    await p.tab('nodes');
  });
  test.after(async () => {
    if (k) await k.stop();
    if (list) await list.close();
  });

  test('only the rows near the view are elements; scrolling brings the others', async () => {
    const top = await p.js(SLOTS);
    assert.ok(top > 5 && top < 60, `${top} rows drawn at the top`);
    assert.deepEqual((await p.js(NAMES)).slice(0, 3), [0, 1, 2].map(nodeName));
    // the scroll range is the whole list's
    assert.ok(await p.js('return document.getElementById("nodeList").offsetHeight;') > COUNT * 56);
    for (const [where, want] of [[0.5, null], [1, nodeName(COUNT - 1)]]) {
      await p.js('const a = document.getElementById("pageArea"); a.scrollTop = (a.scrollHeight - a.clientHeight) * arguments[0];', where);
      await p.waitFor(`the rows at ${where * 100} %`, async () => {
        const names = await p.js(NAMES);
        return want ? names.includes(want) : names.some((n) => Math.abs(Number(n.slice(3)) - COUNT / 2) < 30);
      });
      const drawn = await p.js(SLOTS);
      assert.ok(drawn < 60, `${drawn} rows drawn at ${where * 100} %`);
      await p.checkLayout(`scrolling to ${where * 100} %`);
    }
    await p.js('document.getElementById("pageArea").scrollTop = 0;');
  });

  test('typing fast: the list shows what the last key asked for', async () => {
    // one request, every key as its own event, faster than the pause
    await p.type('#nodeSearch', '香港 0123');
    await p.waitText('nodeCount', `10 / ${COUNT} 个节点`);
    assert.deepEqual(await p.js(NAMES), Array.from({ length: 10 }, (_, i) => nodeName(1230 + i)));
    await p.type('#nodeSearch', '4');
    await p.waitText('nodeCount', `1 / ${COUNT} 个节点`);
    assert.deepEqual(await p.js(NAMES), [nodeName(1234)]);
    // the order applies to the result; the whole list comes back with the search cleared
    await p.clear('#nodeSearch');
    await p.type('#nodeSearch', '1999');
    await p.click('#nodeSort option[value="name"]');
    await p.waitText('nodeCount', `12 / ${COUNT} 个节点`);
    const matches = [19999, 19998, 19997, 19996, 19995, 19994, 19993, 19992, 19991, 19990, 11999, 1999];
    await p.waitFor('the matches in name order', async () =>
      JSON.stringify(await p.js(NAMES)) === JSON.stringify(matches.map(nodeName).sort(new Intl.Collator('zh-CN').compare)));
    await p.click('#nodeSort option[value="default"]');
    await p.click('#nodeSearchClear');
    await p.waitText('nodeCount', `${COUNT} 个节点`);
    assert.deepEqual((await p.js(NAMES)).slice(0, 2), [0, 1].map(nodeName));
  });

  test('the arrow keys, Home and End reach every row, drawn as the focus comes', async () => {
    await p.js('document.querySelector("#nodeList .list-node .node-select").focus();');
    await pressKeys(k, p, Array(40).fill(KEY.down));
    assert.deepEqual(await p.js(FOCUSED), { cls: 'node-select', name: nodeName(40), inView: true });
    await pressKeys(k, p, [KEY.end]);
    assert.deepEqual(await p.js(FOCUSED), { cls: 'node-select', name: nodeName(COUNT - 1), inView: true });
    await pressKeys(k, p, [KEY.up, KEY.up]);
    assert.deepEqual(await p.js(FOCUSED), { cls: 'node-select', name: nodeName(COUNT - 3), inView: true });
    // a view that arrives meanwhile (a selection) keeps the focus on its row
    await pressKeys(k, p, [KEY.enter]);
    await p.waitFor('the selection', async () => (await p.view()).state.settings.selectedNodeID.endsWith(`|${nodeName(COUNT - 3)}`));
    await p.waitFor('the row drawn as selected', () => p.js('return document.activeElement.closest(".node-row")?.classList.contains("selected");'));
    assert.deepEqual(await p.js(FOCUSED), { cls: 'node-select', name: nodeName(COUNT - 3), inView: true });
    assert.ok(await p.js(SLOTS) < 60);
    // Home reaches the top row: the automatic choice's entry, then the first node
    await pressKeys(k, p, [KEY.home]);
    assert.equal(await p.js('return document.querySelector(\'#nodeList .list-slot[data-row="0"]\').contains(document.activeElement);'), true);
    assert.equal((await p.js(FOCUSED)).inView, true);
  });
});

// Several subscriptions reach the page in the subscription event, one entry
// each with its nodes; the shell's own dispatcher hands the page such events
// here, over a window that starts without a link.
const node = (sub, name, extra = {}) => ({
  id: `${sub}|198.18.0.${extra.n || 1}|443|${name}`, name, server: `198.18.0.${extra.n || 1}`, port: 443,
  protocolType: 'trojan', region: extra.region || 'HK',
});
const LONG_A = 'Premium 香港 IEPL 专线 高速 稳定 低延迟 游戏加速 01';
const LONG_B = 'Premium 香港 IEPL 专线 高速 稳定 低延迟 游戏加速 02';
const SUBSCRIPTIONS = [
  { id: '1', displayName: '主力机场', name: 'main', nodes: [
    node('1', '🇭🇰 香港 01', { n: 1 }), node('1', '🇯🇵 日本 东京', { n: 2, region: 'JP' }),
    node('1', LONG_A, { n: 3 }), node('1', LONG_B, { n: 4 })] },
  { id: '2', displayName: '备用订阅', name: 'backup', nodes: [
    node('2', '🇺🇸 美国 洛杉矶', { n: 5, region: 'US' }), node('2', '🇭🇰 香港 备用', { n: 6 }),
    node('2', '🇸🇬 新加坡', { n: 7, region: 'SG' })] },
];

test.describe('several subscriptions', () => {
  let k;
  let p;
  const headers = () => p.js(`return [...document.querySelectorAll('#nodeList .group-header')].map((h) =>
    [h.querySelector('.group-name').textContent, h.querySelector('.group-count').textContent, h.getAttribute('aria-expanded')]);`);
  // The list as drawn: a header's name in brackets, then its nodes.
  const drawn = () => p.js(`return [...document.querySelectorAll('#nodeList .list-header, #nodeList .list-node')].map((s) =>
    s.querySelector('.group-name') ? '[' + s.querySelector('.group-name').textContent + ']' : s.querySelector('.node-name').textContent);`);

  test.before(async () => {
    k = await startKorvale({ setupHome: (home) => seedState(home, {}) });
    p = steps(k.session);
    await p.waitFor('the empty list', () => p.js('return !!document.querySelector("#nodeList .empty-state");'));
    await p.js('window.__korvaleDispatch("subscription", { subscriptions: arguments[0], skippedNotice: "" });', SUBSCRIPTIONS);
    await p.tab('nodes');
    await p.waitText('nodeCount', '7 个节点');
  });
  test.after(async () => {
    if (k) await k.stop();
  });

  test('a header per subscription with its name and count; folding by click and by keyboard', async () => {
    assert.deepEqual(await headers(), [['主力机场', '4 个节点', 'true'], ['备用订阅', '3 个节点', 'true']]);
    assert.deepEqual(await drawn(), ['[主力机场]', ...SUBSCRIPTIONS[0].nodes.map((n) => n.name), '[备用订阅]', ...SUBSCRIPTIONS[1].nodes.map((n) => n.name)]);
    await p.click('#nodeList .list-slot:first-child .group-header');
    await p.waitFor('the first group folded', async () => (await drawn()).length === 5);
    assert.deepEqual(await drawn(), ['[主力机场]', '[备用订阅]', ...SUBSCRIPTIONS[1].nodes.map((n) => n.name)]);
    assert.deepEqual((await headers())[0], ['主力机场', '4 个节点', 'false']);
    assert.equal(await p.text('nodeCount'), '7 个节点', 'folding hides nothing from the count');
    // the keyboard: the header keeps the focus while it unfolds, Space folds it again
    await p.js('document.querySelector("#nodeList .group-header").focus();');
    await pressKeys(k, p, [KEY.enter]);
    await p.waitFor('unfolded by Enter', async () => (await headers())[0][2] === 'true');
    assert.equal((await p.js(FOCUSED)).name, '主力机场');
    await pressKeys(k, p, [KEY.space]);
    await p.waitFor('folded by Space', async () => (await headers())[0][2] === 'false');
    // the next row of a folded group is the next header
    await pressKeys(k, p, [KEY.down]);
    assert.deepEqual(await p.js(FOCUSED), { cls: 'group-header', name: '备用订阅', inView: true });
    await pressKeys(k, p, [KEY.up, KEY.enter]);
    await p.waitFor('unfolded again', async () => (await headers())[0][2] === 'true');
  });

  // An input method's letters are not a search: the list waits for the
  // characters chosen. The events are those WebKit sends while composing.
  test('a search typed through an input method waits for the chosen characters', async () => {
    const compose = (value, type, composing) => p.js(`const f = document.getElementById('nodeSearch');
      f.value = arguments[0];
      f.dispatchEvent(arguments[1] === 'input' ? new InputEvent('input', { bubbles: true, isComposing: arguments[2], inputType: 'insertCompositionText' })
        : new CompositionEvent(arguments[1], { bubbles: true, data: arguments[0] }));`, value, type, composing);
    await compose('', 'compositionstart');
    await compose('xiang', 'input', true);
    await compose('xianggang', 'input', true);
    // the same wait sees a plain key's search (the positive control below)
    await p.waitFor('a pause longer than the search waits', () => p.js('return new Promise((r) => setTimeout(() => r(true), 400));'));
    assert.equal(await p.text('nodeCount'), '7 个节点', 'the letters searched nothing');
    assert.equal(await p.js('return !!document.querySelector("#nodeList .empty-state");'), false);
    await compose('香港', 'input', true);
    await compose('香港', 'compositionend');
    await p.waitText('nodeCount', '4 / 7 个节点');
    await p.click('#nodeSearchClear');
    await p.waitText('nodeCount', '7 个节点');
    await compose('xiang', 'input', false);
    await p.waitText('nodeCount', '0 / 7 个节点');
    await p.click('#nodeList [data-action="clear-search"]');
    await p.waitText('nodeCount', '7 个节点');
  });

  test('search and order across the groups; a group without a match is left out', async () => {
    await p.type('#nodeSearch', '香港');
    await p.waitText('nodeCount', '4 / 7 个节点');
    assert.deepEqual(await drawn(), ['[主力机场]', '🇭🇰 香港 01', LONG_A, LONG_B, '[备用订阅]', '🇭🇰 香港 备用']);
    assert.deepEqual(await headers(), [['主力机场', '3 / 4 个节点', 'true'], ['备用订阅', '1 / 3 个节点', 'true']]);
    await p.clear('#nodeSearch');
    await p.type('#nodeSearch', 'SG');
    await p.waitText('nodeCount', '1 / 7 个节点');
    assert.deepEqual(await drawn(), ['[备用订阅]', '🇸🇬 新加坡']);
    await p.click('#nodeSearchClear');
    await p.click('#nodeSort option[value="name"]');
    const byName = (sub) => sub.nodes.map((n) => n.name).sort(new Intl.Collator('zh-CN').compare);
    await p.waitFor('each group in name order', async () =>
      JSON.stringify(await drawn()) === JSON.stringify(['[主力机场]', ...byName(SUBSCRIPTIONS[0]), '[备用订阅]', ...byName(SUBSCRIPTIONS[1])]));
    await p.click('#nodeSort option[value="default"]');
  });

  test('long names that differ only at the end stay apart, in the row and for assistive technology', async () => {
    await p.resize(400, 680);
    await p.waitFor('a 400 x 680 window', () => p.js('return innerWidth === 400 && innerHeight === 680;'));
    await p.checkLayout('the smallest window');
    const rows = await p.js(`return [...document.querySelectorAll('#nodeList .list-node .node-row')].map((r) => {
      const head = r.querySelector('.name-head'); const tail = r.querySelector('.name-tail');
      return { name: r.querySelector('.node-name').textContent, title: r.querySelector('.node-name').title,
        label: r.querySelector('.node-select').getAttribute('aria-label'),
        headCut: head.scrollWidth > head.clientWidth, tail: tail && tail.textContent,
        tailWhole: !tail || tail.scrollWidth <= tail.clientWidth,
        metaFits: r.querySelector('.node-meta').scrollWidth <= r.querySelector('.node-meta').clientWidth };
    });`);
    const long = rows.filter((r) => r.name === LONG_A || r.name === LONG_B);
    assert.equal(long.length, 2);
    for (const r of long) {
      assert.equal(r.headCut, true, `${r.name}: the beginning gives way`);
      assert.equal(r.tailWhole, true, `${r.name}: the end is shown whole`);
      assert.equal(r.title, r.name);
      assert.equal(r.label, `${r.name}，198.18.0.${r.name === LONG_A ? 3 : 4}:443 · TROJAN`);
    }
    assert.notEqual(long[0].tail, long[1].tail, 'the shown ends tell the two apart');
    // a name with room is shown whole, not split
    for (const r of rows.filter((x) => !long.includes(x))) {
      assert.deepEqual([r.headCut, r.tail, r.metaFits], [false, null, true], r.name);
    }
    const countsFit = await p.js(`return [...document.querySelectorAll('#nodeList .group-count')].every((e) => e.scrollWidth <= e.clientWidth);`);
    assert.equal(countsFit, true);
    // a folded group and cut names included
    await p.click('#nodeList .list-slot[data-key="header:2"] .group-header');
    await p.waitFor('the second group folded', async () => (await headers())[1][2] === 'false');
    assert.deepEqual(await axeViolations(k), []);
    await k.screenshot('node-list-groups-400x680');
    await p.resize(430, 800);
  });

  // The selected node on the home card, drawn as the list draws it.
  test('the home card keeps the end of a long name whole, and the whole name for assistive technology', async () => {
    await p.resize(400, 680);
    await p.waitFor('a 400 x 680 window', () => p.js('return innerWidth === 400 && innerHeight === 680;'));
    const select = async (name) => {
      const { settings } = (await p.view()).state;
      await p.js('window.__korvaleDispatch("settings", arguments[0]);', { ...settings, selectedNodeID: `1|198.18.0.${name === LONG_A ? 3 : 1}|443|${name}` });
    };
    const CARD = `const e = document.getElementById('currentNodeName');
      const head = e.querySelector('.name-head') || e; const tail = e.querySelector('.name-tail');
      const card = document.getElementById('currentNodeCard');
      const described = card.getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id).textContent);
      return { text: e.textContent, title: e.title, described: described[0],
        headCut: head.scrollWidth > head.clientWidth, tail: tail && tail.textContent,
        tailWhole: !tail || tail.scrollWidth <= tail.clientWidth, fits: e.scrollWidth <= e.clientWidth };`;
    await select(LONG_A);
    await p.tab('home');
    await p.waitFor('the long name on the card', async () => (await p.text('currentNodeName')) === LONG_A);
    assert.deepEqual(await p.js(CARD), {
      text: LONG_A, title: LONG_A, described: LONG_A, headCut: true, tail: ' 游戏加速 01', tailWhole: true, fits: true,
    });
    assert.deepEqual(await axeViolations(k), []);
    await k.screenshot('home-card-long-name-400x680');
    // a name with room is shown whole, not split
    await select('🇭🇰 香港 01');
    await p.waitFor('the short name on the card', async () => (await p.text('currentNodeName')) === '🇭🇰 香港 01');
    assert.deepEqual(await p.js(CARD), {
      text: '🇭🇰 香港 01', title: '🇭🇰 香港 01', described: '🇭🇰 香港 01', headCut: false, tail: null, tailWhole: true, fits: true,
    });
    await p.resize(430, 800);
  });
});

// Two providers with the same nodes (same servers, ports and names), added
// through the application: a group each, and a node picked in the second is
// that node, not its twin in the first.
test.describe('two subscriptions with the same nodes, from the application', () => {
  let lists;
  let k;
  let p;

  test.before(async () => {
    lists = [await startNodeList(3), await startNodeList(3)];
    k = await startKorvale({ setupHome: (home) => seedState(home, {}) });
    await k.session.setTimeouts({ script: 60000 });
    p = steps(k.session);
    await p.waitFor('the empty list', () => p.js('return !!document.querySelector("#nodeList .empty-state");'));
    for (const list of lists) {
      const added = await k.session.executeAsync(`const done = arguments[arguments.length - 1];
        window.korvale.App.AddSubscription(arguments[0]).then((id) => done({ id }), (e) => done({ error: String(e) }));`, [list.url]);
      assert.equal(added.error, undefined, `adding ${list.url}`);
    }
    await p.tab('nodes');
    await p.waitText('nodeCount', '6 个节点');
  });
  test.after(async () => {
    if (k) await k.stop();
    if (lists) await Promise.all(lists.map((l) => l.close()));
  });

  test('a group each; the twin in the other group stays unselected', async () => {
    const groups = await p.js(`return [...document.querySelectorAll('#nodeList .list-header, #nodeList .list-node')].map((s) =>
      s.querySelector('.group-count') ? s.querySelector('.group-count').textContent : s.querySelector('.node-name').textContent);`);
    const names = [0, 1, 2].map(nodeName);
    assert.deepEqual(groups, ['3 个节点', ...names, '3 个节点', ...names]);
    const ids = await p.js('return [...document.querySelectorAll("#nodeList .node-row[data-id*=\'|\']")].map((r) => r.dataset.id);');
    assert.equal(new Set(ids).size, ids.length, `ids unique across the groups: ${ids}`);
    // the second group's first node, by its slot's place in the list
    await p.js(`document.querySelectorAll('[data-pick]').forEach((e) => e.removeAttribute('data-pick'));
      document.querySelectorAll('#nodeList .list-node')[3].dataset.pick = '';`);
    const picked = await p.js('return document.querySelector("[data-pick] .node-row").dataset.id;');
    await p.click('[data-pick] .node-name');
    await p.waitFor('the selection', async () => (await p.view()).state.settings.selectedNodeID === picked);
    await p.waitFor('the row drawn as selected', () => p.js('return document.querySelectorAll("#nodeList .node-row.selected").length === 1;'));
    const selected = await p.js(`return [...document.querySelectorAll('#nodeList .list-node')].map((s, i) => [i, s.querySelector('.node-row').classList.contains('selected')]).filter(([, on]) => on).map(([i]) => i);`);
    assert.deepEqual(selected, [3]);
  });
});

