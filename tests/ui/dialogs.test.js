// The window's native install prompt, answered through the X server as a user
// would: connecting without a helper asks first, and only "安装" runs the
// install script. No helper can be reached here (the window's helper socket
// lives under /Library, which only the demo world provides), so an accepted
// prompt ends in the script's own failure; helper_dialogs.world.js covers the
// installs that succeed and the uninstall confirmation.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startKorvale } = require('./lib/harness');
const { startSubscription, seedState, steps } = require('./lib/page');
const { answerDialog, waitDialogGone } = require('./lib/native_dialog');
const { resourceDir } = require('./lib/admin_scripts');

const PROMPT = '安装网络组件';

test.describe('the install prompt when connecting without the helper', () => {
  let sub;
  let res;
  let k;
  let p;
  test.before(async () => {
    sub = await startSubscription();
    res = resourceDir({ install: 'echo "测试脚本拒绝安装" >&2; exit 3' });
    k = await startKorvale({
      env: { KORVALE_BUNDLE_RESOURCES: res.dir },
      setupHome: (home) => seedState(home, { subscriptionURL: sub.url }),
    });
    await k.session.setTimeouts({ script: 30000 });
    p = steps(k.session);
    await p.waitText('nodeCount', `${sub.nodes.length} 个节点`, 30000);
    await p.waitText('helperStatus', '未安装');
  });
  test.after(async () => {
    if (k) await k.stop();
    if (sub) await sub.close();
    if (res) res.remove();
  });

  // [what the user does, keys, banner text, install runs afterwards]
  const uid = String(process.getuid());
  const cases = [
    ['Escape closes it without installing', ['Escape'], '已取消安装网络组件', []],
    ['the other button, 取消, declines', ['Tab', 'Return'], '已取消安装网络组件', []],
    ['Return takes the default button, 安装, and runs the script', ['Return'], '安装网络组件失败：测试脚本拒绝安装', [uid]],
  ];
  for (const [what, keys, banner, runs] of cases) {
    test(what, async () => {
      await p.tab('home');
      await p.click('#powerButton');
      await answerDialog(k.display, PROMPT, keys);
      await waitDialogGone(k.display, PROMPT);
      // The application's state event shows its error first, with the
      // banner's default retry; the page's own report, with its retry, comes
      // once it has asked for the view again.
      const want = { text: banner, retry: '重试连接' };
      await p.waitFor(`the banner ${JSON.stringify(want)}`, async () => JSON.stringify(await p.banner()) === JSON.stringify(want));
      assert.deepEqual(res.installRuns(), runs);
      // nothing started: the status never changed, the spinner stopped
      assert.equal(await p.text('statusText'), '未连接');
      assert.deepEqual(await p.js(`return [document.getElementById('hero').classList.contains('connecting'),
        document.getElementById('powerButton').classList.contains('is-busy')]`), [false, false]);
      assert.equal((await p.view()).status, 'disconnected');
    });
  }
});
