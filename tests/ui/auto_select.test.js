// A subscription's automatic choice on the real window: its entry heads the
// node list, selecting it (by click or keyboard) stores its own value, and
// the home card and the status read "自动选择", then "自动选择 · <node>" once
// the core's group names the node in use (fed as the status event the shell
// sends; tests/app has it with the real core), each subscription's group with
// an entry of its own. Layout checks throughout, and
// the texts fit at 400 x 680.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startSubscribedWindow } = require('./lib/page');

// Whether the element's text is drawn whole (no ellipsis, no overflow).
const FITS = `const e = document.querySelector(arguments[0]);
  return !!e && e.getClientRects().length > 0 && e.scrollWidth <= e.clientWidth;`;

test.describe('the automatic choice', () => {
  let sub;
  let k;
  let p;
  let world;

  test.before(async () => {
    world = await startSubscribedWindow();
    ({ sub, k, p } = world);
  });
  test.after(async () => {
    if (world) await world.stop();
  });

  test('its entry heads the list; selecting it shows it on the home card and the status', async () => {
    await p.waitText('nodeCount', `${sub.nodes.length} 个节点`, 40000);
    const autoID = (await p.view()).state.subscriptions[0].autoSelectID;
    assert.equal(autoID, 'auto:1');
    await p.tab('nodes');
    const first = await p.js(`const r = document.querySelector('#nodeList .node-row');
      return [r.dataset.id, r.querySelector('.node-name').textContent, r.querySelector('.node-meta').textContent];`);
    assert.deepEqual(first, [autoID, '自动选择', `从 ${sub.nodes.length} 个节点中挑选延迟最低的`]);
    // the node count counts nodes only
    assert.equal(await p.text('nodeCount'), `${sub.nodes.length} 个节点`);

    await p.click(`.node-row[data-id="${autoID}"] .node-name`);
    await p.waitFor('the entry to be selected', async () => (await p.view()).state.settings.selectedNodeID === autoID);
    await p.waitFor('the page to show it', () => p.js('return document.querySelector(".node-row.selected")?.dataset.id;').then((id) => id === autoID));
    assert.equal(await p.js('return document.querySelector(".node-row.selected .node-select").getAttribute("aria-pressed");'), 'true');

    await p.tab('home');
    assert.equal(await p.text('statusNode'), '自动选择');
    assert.equal(await p.text('currentNodeName'), '自动选择');
    assert.equal(await p.text('currentRegion'), '自动');
    assert.equal(await p.text('currentNodeAddress'), '连接后自动挑选延迟最低的节点');
  });

  test('connected, the status names the node the core has in use, and follows it', async () => {
    const dispatch = (name, payload) => p.js('window.__korvaleDispatch(arguments[0], arguments[1]);', name, payload);
    const real = await p.view();
    for (const node of [sub.nodes[1], sub.nodes[3]]) {
      await dispatch('status', { status: 'connected', nodeID: 'auto:1', autoNodeID: sub.id(node) });
      assert.equal(await p.text('statusNode'), `自动选择 · ${node.name}`);
      assert.equal(await p.text('currentNodeName'), `自动选择 · ${node.name}`);
      assert.equal(await p.text('currentNodeAddress'), `127.0.0.1:${node.port}`);
      await p.tab('nodes');
      assert.equal(await p.js('return document.querySelector(".auto-row .node-meta").textContent;'), `正在使用 ${node.name}`);
      await p.tab('home');
    }
    // disconnected again: no node in use
    await dispatch('status', { status: real.status, nodeID: 'auto:1', autoNodeID: '' });
    assert.equal(await p.text('statusNode'), '自动选择');
  });

  test('a search lists nodes only; the keyboard reaches the entry', async () => {
    await p.tab('nodes');
    await p.type('#nodeSearch', '香港');
    await p.waitFor('the search to apply', () => p.js('return document.querySelectorAll("#nodeList .node-row").length;').then((n) => n === 2));
    assert.equal(await p.js('return document.querySelectorAll(".auto-row").length;'), 0);
    await p.click('#nodeSearchClear');
    await p.waitFor('the whole list', () => p.js('return document.querySelectorAll(".auto-row").length;').then((n) => n === 1));

    const node = sub.nodes[0];
    await p.click(`.node-row[data-id="${sub.id(node)}"] .node-name`);
    await p.waitFor('the node to be selected', async () => (await p.view()).state.settings.selectedNodeID === sub.id(node));
    await p.js('document.querySelector(".auto-row .node-select").focus();');
    await p.key('\uE007');
    await p.waitFor('Enter to select the entry', async () => (await p.view()).state.settings.selectedNodeID === 'auto:1');
  });

  test('with several subscriptions each group opens with its own entry', async () => {
    const dispatch = (name, payload) => p.js('window.__korvaleDispatch(arguments[0], arguments[1]);', name, payload);
    const real = await p.view();
    const node = (sub, name, n) => ({ id: `${sub}|198.18.0.${n}|443|${name}`, name, server: `198.18.0.${n}`, port: 443, protocolType: 'trojan', region: 'HK' });
    await dispatch('subscription', { skippedNotice: '', subscriptions: [
      { id: '1', displayName: '主力机场', autoSelectID: 'auto:1', nodes: [node('1', '香港 01', 1), node('1', '香港 02', 2)] },
      { id: '2', displayName: '备用订阅', autoSelectID: 'auto:2', nodes: [node('2', '日本 01', 3)] }] });
    await p.tab('nodes');
    const drawn = await p.js(`return [...document.querySelectorAll('#nodeList .list-slot')].map((s) =>
      s.querySelector('.group-name') ? '[' + s.querySelector('.group-name').textContent + ']'
        : (s.querySelector('.auto-row') ? s.querySelector('.auto-row').dataset.id : s.querySelector('.node-name').textContent));`);
    assert.deepEqual(drawn, ['[主力机场]', 'auto:1', '香港 01', '香港 02', '[备用订阅]', 'auto:2', '日本 01']);
    assert.equal(await p.js('return document.querySelector(".auto-row[data-id=\'auto:2\'] .node-meta").textContent;'), '从 1 个节点中挑选延迟最低的');
    await dispatch('subscription', { skippedNotice: real.skippedNotice, subscriptions: real.state.subscriptions });
  });

  test('at 400 x 680 its texts fit and nothing scrolls the document', async () => {
    await p.resize(400, 680);
    await p.waitFor('a 400 x 680 window', () => p.js('return innerWidth === 400 && innerHeight === 680;'));
    await p.tab('nodes');
    for (const css of ['.auto-row .node-name', '.auto-row .node-meta', '.auto-row .badge']) {
      assert.equal(await p.js(FITS, css), true, css);
    }
    await k.screenshot('auto-select-nodes-400x680');
    await p.tab('home');
    for (const css of ['#statusNode', '#currentNodeName', '#currentNodeAddress', '#currentRegion']) {
      assert.equal(await p.js(FITS, css), true, css);
    }
    await k.screenshot('auto-select-home-400x680');
    await p.checkLayout('the smallest window');
  });
});
