// Reduced motion on the real window: with the desktop's animations switched
// off (GTK's gtk-enable-animations, which WebKitGTK reports to the page as
// prefers-reduced-motion), the connecting spinner does not turn and the
// transitions are instant; with them on, both run as usual. The connecting
// look is held by a real press of the power button: without a helper the
// window asks whether to install one, and the page keeps spinning until the
// question is answered.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startKorvale } = require('./lib/harness');
const { startSubscription, seedState, steps } = require('./lib/page');
const { answerDialog, waitForDialog } = require('./lib/native_dialog');

// What moves on the home page while connecting, as the engine sees it.
const MOTION = `
  const ring = document.querySelector('.spinner-ring');
  const icon = document.querySelector('#powerButton .power-icon');
  const knob = getComputedStyle(document.querySelector('.switch'), '::after');
  const s = getComputedStyle(ring);
  const i = getComputedStyle(icon);
  return {
    reduce: matchMedia('(prefers-reduced-motion: reduce)').matches,
    connecting: document.getElementById('hero').classList.contains('connecting'),
    spin: [s.animationName, s.animationDuration, s.animationIterationCount],
    // a finished animation may linger as "finished" or be gone already
    spinRunning: document.getAnimations().some((a) => a.animationName === 'spin' && a.playState === 'running'),
    pulse: [i.animationName, i.animationDuration, i.animationIterationCount],
    powerTransition: getComputedStyle(document.getElementById('powerButton')).transitionDuration,
    knobTransition: knob.transitionDuration,
    usageTransition: getComputedStyle(document.getElementById('usageFill')).transitionDuration,
  };`;

// The ring's turn in whole degrees, as it is drawn now.
const RING_ANGLE = `
  const m = new DOMMatrix(getComputedStyle(document.querySelector('.spinner-ring')).transform);
  return Math.round(Math.atan2(m.b, m.a) * 180 / Math.PI) + 0; // no -0`;

// How long the ring is watched, turning or not.
const WATCH_MS = 3000;

const cases = [
  ['animations off: no spinning, instant transitions', true, {
    reduce: true,
    connecting: true,
    spin: ['spin', '0.000001s', '1'],
    spinRunning: false,
    pulse: ['pulse', '0.000001s', '1'],
    powerTransition: '0.000001s',
    knobTransition: '0.000001s',
    usageTransition: '0.000001s',
  }],
  ['animations on: the spinner turns once a second, without end', false, {
    reduce: false,
    connecting: true,
    spin: ['spin', '1s', 'infinite'],
    spinRunning: true,
    pulse: ['pulse', '1s', 'infinite'],
    powerTransition: '0.2s, 0.2s, 0.2s, 0.2s',
    knobTransition: '0.18s',
    usageTransition: '0.3s',
  }],
];

for (const [what, reduced, want] of cases) {
  test(what, async () => {
    const sub = await startSubscription();
    const k = await startKorvale({
      setupHome: (home) => {
        seedState(home, { subscriptionURL: sub.url });
        const gtk = path.join(home, '.config', 'gtk-3.0');
        fs.mkdirSync(gtk, { recursive: true });
        fs.writeFileSync(path.join(gtk, 'settings.ini'), `[Settings]\ngtk-enable-animations=${!reduced}\n`);
      },
    });
    try {
      const p = steps(k.session);
      await p.waitText('nodeCount', `${sub.nodes.length} 个节点`, 30000);
      await p.click('#powerButton');
      await waitForDialog(k.display, '安装网络组件');
      await p.waitFor('the connecting look', () => p.js('return document.getElementById("hero").classList.contains("connecting");'));
      // one cycle of 0.001 ms, then the ring rests where it started; the same
      // wait sees the turning ring move (the positive control)
      if (reduced) await p.waitFor('the short spin to end', async () => !(await p.js(MOTION)).spinRunning);
      // (several samples over the wait, so that no sample lands a whole turn
      // after another)
      const angles = [];
      const start = Date.now();
      while (Date.now() < start + WATCH_MS || angles.length < 3) angles.push(await p.js(RING_ANGLE));
      if (reduced) assert.ok(angles.every((a) => a === 0), JSON.stringify(angles));
      else assert.ok(new Set(angles).size > 1, `the ring turns: ${JSON.stringify(angles)}`);
      assert.deepEqual(await p.js(MOTION), want);
      await answerDialog(k.display, '安装网络组件', ['Escape']);
      await p.waitFor('the declined prompt', () => p.banner(), 15000);
    } finally {
      await k.stop();
      await sub.close();
    }
  });
}
