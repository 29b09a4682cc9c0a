// The settings page's subscriptions: several of them, renamed, refreshed,
// removed, and nodes pasted by hand, in the smallest window; every step is
// followed by the layout check (nothing scrolls the document).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startKorvale } = require('./lib/harness');
const { startSubscription, seedState, steps } = require('./lib/page');

// Whether every row of the list fits its card: names may end in an
// ellipsis, but the line under them (count, update, expiry) is whole, no
// button is cut and nothing reaches past the card.
const ROWS_FIT = `const card = document.getElementById('subscriptionCard').getBoundingClientRect();
  const bad = [];
  for (const row of document.querySelectorAll('#subscriptionList .sub-row')) {
    const r = row.getBoundingClientRect();
    if (r.left < card.left - 0.5 || r.right > card.right + 0.5) bad.push('row ' + row.dataset.id);
    const meta = row.querySelector('.sub-meta');
    if (meta && meta.scrollWidth > meta.clientWidth) bad.push('the line under ' + row.dataset.id);
    for (const b of row.querySelectorAll('button')) {
      const br = b.getBoundingClientRect();
      if (b.scrollWidth > b.clientWidth || br.right > r.right + 0.5) bad.push(b.textContent + ' of ' + row.dataset.id);
    }
  }
  return bad;`;

test.describe('the subscriptions in the settings', () => {
  let first;
  let second;
  let k;
  let p;
  const rows = () => p.js('return [...document.querySelectorAll("#subscriptionList .sub-row")].map((r) => [r.querySelector(".sub-name, .sub-rename").textContent || r.querySelector(".sub-rename").value, r.querySelector(".sub-meta")?.textContent || ""]);');
  const button = (index, action) => `#subscriptionList .sub-row:nth-child(${index}) [data-sub-action="${action}"]`;

  test.before(async () => {
    first = await startSubscription();
    second = await startSubscription();
    k = await startKorvale({ setupHome: (home) => seedState(home, { subscriptionURL: first.url }) });
    await k.session.setTimeouts({ script: 30000 });
    p = steps(k.session);
    await p.resize(400, 680);
    await p.waitFor('a 400 x 680 window', () => p.js('return innerWidth === 400 && innerHeight === 680;'));
    await p.waitText('nodeCount', `${first.nodes.length} 个节点`, 40000);
    await p.tab('settings');
  });
  test.after(async () => {
    if (k) await k.stop();
    if (first) await first.close();
    if (second) await second.close();
  });

  test('a second subscription is added beside the first', async () => {
    const [[, meta]] = await rows();
    assert.match(meta, /^8 个节点 · 更新于 .+ · 到期 2026\/6\/30$/);
    await p.type('#subscriptionURL', second.url);
    await p.watchToasts();
    await p.click('#saveSubscription');
    await p.waitFor('two rows', async () => (await rows()).length === 2, 30000);
    const added = (await p.view()).state.subscriptions[1];
    await p.waitToast(`已添加「${added.displayName}」，共 ${second.nodes.length} 个节点`);
    assert.equal(await p.js('return document.getElementById("subscriptionURL").value;'), '');
    assert.equal(added.nodes[0].id, `${added.id}|127.0.0.1|${second.nodes[0].port}|${second.nodes[0].name}`);
    assert.deepEqual(await p.js(ROWS_FIT), []);
  });

  test('rename by keyboard: Enter saves, Escape keeps the old name, a long name fits', async () => {
    await p.js(`document.querySelector('${button(2, 'rename')}').focus();`);
    await p.key('\uE007');
    assert.equal(await p.js('return document.activeElement.classList.contains("sub-rename");'), true);
    await p.clear('#subscriptionList .sub-rename');
    await p.type('#subscriptionList .sub-rename', '备用机场');
    await p.watchToasts();
    await p.key('\uE007');
    await p.waitToast('名称已保存');
    assert.equal((await rows())[1][0], '备用机场');
    assert.equal(await p.js('return document.activeElement.dataset.subAction;'), 'rename', 'the focus is back on the row');
    assert.equal((await p.view()).state.subscriptions[1].customName, '备用机场');

    await p.key('\uE007');
    await p.type('#subscriptionList .sub-rename', '不要');
    await p.key('\uE00C'); // Escape
    assert.equal((await rows())[1][0], '备用机场');
    assert.equal(await p.js('return document.activeElement.dataset.subAction;'), 'rename');

    const long = '一个名字很长很长的机场订阅'.repeat(3).slice(0, 40);
    await p.click(button(1, 'rename'));
    await p.clear('#subscriptionList .sub-rename');
    await p.type('#subscriptionList .sub-rename', long);
    await p.watchToasts();
    await p.click(button(1, 'save-name'));
    await p.waitToast('名称已保存');
    assert.equal((await rows())[0][0], long);
    assert.deepEqual(await p.js(ROWS_FIT), []);
  });

  test('a failing refresh of one names it and leaves the others', async () => {
    second.fail = true;
    const before = (await p.view()).state.subscriptions;
    await p.click(button(2, 'refresh'));
    await p.waitFor('the failure in the banner', () => p.banner());
    assert.equal((await p.banner()).text, '「备用机场」更新失败：订阅服务器返回 HTTP 500');
    assert.deepEqual((await p.view()).state.subscriptions, before);
    await p.click('#dismissError');
  });

  test('pasted share links join 手动添加, which 全部更新 leaves alone', async () => {
    await p.type('#addNodesField', 'hello');
    await p.click('#addNodes');
    await p.waitFor('the error under the field', () => p.visible('#addNodesError'));
    assert.equal(await p.text('addNodesError'), '没有添加节点：粘贴的内容里没有可用的节点');
    assert.equal(await p.js('return document.activeElement.id;'), 'addNodesField');
    assert.equal(await p.banner(), null, 'the refusal stays under the field');

    // pasted, as a user does: two lines at once
    await p.js(`const f = document.getElementById('addNodesField');
      f.value = arguments[0]; f.dispatchEvent(new Event('input'));`,
    'trojan://pw@127.0.0.1:9?sni=example.com#%E8%87%AA%E5%BB%BA%201\nss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:10#%E8%87%AA%E5%BB%BA%202');
    assert.equal(await p.visible('#addNodesError'), false, 'typing hides the error');
    await p.watchToasts();
    await p.click('#addNodes');
    await p.waitToast('已添加 2 个节点到「手动添加」');
    assert.equal(await p.js('return document.getElementById("addNodesField").value;'), '');
    assert.deepEqual((await rows())[2], ['手动添加', '2 个节点 · 不会被更新覆盖']);
    assert.equal(await p.visible(button(3, 'refresh')), false, 'nothing to refresh');

    first.requests = 0;
    await p.click('#refreshAll');
    await p.waitFor('the failure in the banner', () => p.banner(), 30000);
    assert.equal((await p.banner()).text, '「备用机场」更新失败：订阅服务器返回 HTTP 500');
    assert.ok(first.requests > 0, 'the first one was refreshed all the same');
    assert.deepEqual((await rows())[2], ['手动添加', '2 个节点 · 不会被更新覆盖']);
    await p.click('#dismissError');
    assert.deepEqual(await p.js(ROWS_FIT), []);
  });

  test('the home card shows the quota of the selected node\'s subscription', async () => {
    const subs = (await p.view()).state.subscriptions;
    const select = (id) => p.js(`return window.korvale.App.SelectNode(arguments[0]).then(() => true);`, id);
    await select(subs[2].nodes[0].id); // added by hand: no quota
    await p.tab('home');
    await p.waitFor('no quota row', async () => !(await p.visible('#usageRow')));
    await select(subs[0].nodes[1].id);
    await p.waitFor('the quota row', () => p.visible('#usageRow'));
    assert.equal(await p.text('usageText'), '套餐已用 48.0 GB / 200 GB');
    assert.equal(await p.text('usageExpire'), '到期 2026/6/30');
    await p.tab('settings');
  });

  test('remove: the row goes, the focus stays in the list', async () => {
    await p.watchToasts();
    await p.click(button(2, 'remove'));
    await p.waitToast('已删除「备用机场」');
    assert.deepEqual((await rows()).map((r) => r[0]).slice(1), ['手动添加']);
    assert.equal((await p.view()).state.subscriptions.length, 2);
    assert.equal(await p.js('return document.getElementById("subscriptionList").contains(document.activeElement);'), true);
    await k.screenshot('subscriptions-400x680');
  });
});
