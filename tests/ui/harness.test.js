// The harness itself: a window that never gives a WebDriver session fails
// its start with the stacks of its threads, and one that stops answering
// fails its next request with them, so that a rare hang can be read from
// the run that shows it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startKorvale } = require('./lib/harness');

test('a window that does not answer is reported with its threads', async () => {
  // In the window's place: a process that starts, opens nothing and waits.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvale-stuck-'));
  const stuck = path.join(dir, 'stuck-window');
  fs.writeFileSync(stuck, '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 });
  try {
    await assert.rejects(startKorvale({ binary: stuck, sessionWaitMs: 2000 }), (e) => {
      assert.match(e.message, /^no WebDriver session/);
      assert.match(e.message, /--- threads of \d+ \(sleep\).*\n\d+ sleep S \S+\nThread 1 .*\n#0 /);
      assert.match(e.message, /--- threads of \d+ \(Xvfb\)/, 'the X server it waits on, too');
      return true;
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a window that stops answering is reported with its threads', async () => {
  const k = await startKorvale();
  try {
    process.kill(k.app.proc.pid, 'SIGSTOP');
    await assert.rejects(k.session.request('POST', '/execute/sync', { script: 'return 1;', args: [] }, 2000), (e) => {
      assert.match(e.message, /^POST \/execute\/sync: no answer within 2000 ms/);
      assert.match(e.message, /--- threads of \d+ \(korvale\)/);
      assert.match(e.message, /in gtk_main \(\)/);
      return true;
    });
  } finally {
    process.kill(k.app.proc.pid, 'SIGCONT');
    await k.stop();
  }
});
