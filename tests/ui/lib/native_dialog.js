// The window's native question dialogs (GTK message dialogs) are outside
// WebDriver's reach. A test answers them as a user would, through the X
// server of its own display: xdotool finds the dialog by its title, gives it
// the keyboard focus and presses keys. There is no window manager under
// Xvfb, so the focus is set directly (windowfocus) rather than by activating
// the window.
'use strict';

const { execFile } = require('node:child_process');
const { sleep } = require('./harness');

function xdotool(display, args) {
  return new Promise((resolve, reject) => {
    execFile('xdotool', args, { env: { ...process.env, DISPLAY: display }, timeout: 10000 }, (err, stdout, stderr) => {
      // "search" exits 1 when nothing matches; that is an answer, not a fault
      if (err && !(args[0] === 'search' && err.code === 1 && !stderr.trim())) {
        reject(new Error(`xdotool ${args.join(' ')}: ${stderr.trim() || err.message}`));
        return;
      }
      resolve(stdout.trim());
    });
  });
}

// Mapped top-level windows whose title is exactly `title`. A window that
// goes while the search walks the tree (a program quitting) can make
// xdotool fail (BadWindow, or an exit without a word); the search is then
// made again, a few times.
async function windowsTitled(display, title) {
  const escaped = title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  for (let attempt = 1; ; attempt++) {
    try {
      const out = await xdotool(display, ['search', '--onlyvisible', '--name', `^${escaped}$`]);
      return out ? out.split('\n') : [];
    } catch (e) {
      if (attempt >= 5) throw e;
      await sleep(50);
    }
  }
}

// Waits for the one dialog titled `title` and returns its window id. The
// limit is generous: the dialog only appears once the application's worker
// thread has pinged the helper, which takes a while on a loaded machine.
async function waitForDialog(display, title, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const ids = await windowsTitled(display, title);
    if (ids.length === 1) return ids[0];
    if (ids.length > 1) throw new Error(`${ids.length} dialogs titled ${title}`);
    if (Date.now() > end) throw new Error(`no dialog titled ${title} within ${timeoutMs} ms`);
    await sleep(100);
  }
}

// Presses `keys` (xdotool key names: Escape, Return, Tab, shift+Tab) in the
// dialog titled `title`, once it is there.
async function answerDialog(display, title, keys) {
  const id = await waitForDialog(display, title);
  await xdotool(display, ['windowfocus', '--sync', id]);
  for (const key of keys) await xdotool(display, ['key', '--clearmodifiers', key]);
  return id;
}

// Waits until no dialog titled `title` is shown any more.
async function waitDialogGone(display, title, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while ((await windowsTitled(display, title)).length > 0) {
    if (Date.now() > end) throw new Error(`the dialog ${title} is still open`);
    await sleep(100);
  }
}

module.exports = { xdotool, windowsTitled, waitForDialog, answerDialog, waitDialogGone };
