// The page runtime (app/shell/bridge_runtime.js) in a bare script context with a
// fake message channel: promises settle from the reply text, events reach
// their listeners.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const vm = require('node:vm');

const source = fs.readFileSync(process.env.KORVALE_RUNTIME_JS, 'utf8');

// Values made inside the script context have that context's prototypes, so
// compare plain copies and check errors by their tag.
const plain = (v) => JSON.parse(JSON.stringify(v));
const errorWith = (text) => (e) => Object.prototype.toString.call(e) === '[object Error]' && e.message === text;

// A window whose channel answers with `answer(message)` (a reply text or a
// rejected promise).
function load(methods, answer) {
  const posted = [];
  const errors = [];
  const window = {
    webkit: {
      messageHandlers: {
        korvale: {
          postMessage(message) {
            posted.push(JSON.parse(message));
            return Promise.resolve().then(() => answer(JSON.parse(message)));
          },
        },
      },
    },
  };
  const context = vm.createContext({
    window,
    setTimeout: (fn) => {
      try {
        fn();
      } catch (e) {
        errors.push(e);
      }
    },
  });
  vm.runInContext(source.replace('/*@METHODS@*/[]', JSON.stringify(methods)), context);
  return { korvale: window.korvale, dispatch: window.__korvaleDispatch, posted, errors };
}

test('calls resolve with the result and reject with an Error carrying the text', async () => {
  const { korvale, posted } = load(['GetState', 'SetMode', 'Log'], (m) => {
    if (m.method === 'GetState') return '{"ok":true,"result":{"status":"connected"}}';
    if (m.method === 'Log') return '{"ok":true,"result":null}';
    return '{"ok":false,"error":"无效的分流模式"}';
  });
  assert.deepStrictEqual(plain(Object.keys(korvale.App)), ['GetState', 'SetMode', 'Log']);
  assert.deepStrictEqual(plain(await korvale.App.GetState()), { status: 'connected' });
  assert.strictEqual(await korvale.App.Log('x'), null);
  await assert.rejects(korvale.App.SetMode('Rule'), errorWith('无效的分流模式'));
  assert.deepStrictEqual(posted.map((m) => [m.method, m.args]),
    [['GetState', []], ['Log', ['x']], ['SetMode', ['Rule']]]);
});

test('a broken channel or reply still rejects with an Error', async () => {
  const cases = [
    [() => Promise.reject(new Error('gone')), 'gone'],
    [() => 'not json', '应用返回了无法解析的结果'],
    [() => '{"ok":false}', '未知错误'],
  ];
  for (const [answer, text] of cases) {
    const { korvale } = load(['Connect'], answer);
    await assert.rejects(korvale.App.Connect(), errorWith(text));
  }
});

test('events reach every listener until it unsubscribes; a failing listener does not stop the rest', () => {
  const { korvale, dispatch, errors } = load([], () => '{}');
  const seen = [];
  const first = (p) => seen.push(['first', p]);
  const off = korvale.events.on('state', first);
  korvale.events.on('state', () => {
    throw new Error('listener fault');
  });
  korvale.events.on('traffic', (p) => seen.push(['traffic', p]));
  dispatch('state', { status: 'connected' });
  dispatch('traffic', { upRate: 1 });
  off();
  dispatch('state', { status: 'disconnected' });
  dispatch('unknown', {});
  assert.deepStrictEqual(plain(seen), [['first', { status: 'connected' }], ['traffic', { upRate: 1 }]]);
  assert.strictEqual(errors.length, 2);
  assert.strictEqual(errors[0].message, 'listener fault');
});

test('the page cannot replace the application object', () => {
  const { korvale } = load(['GetState'], () => '{}');
  assert.ok(Object.isFrozen(korvale) && Object.isFrozen(korvale.App) && Object.isFrozen(korvale.events));
});
