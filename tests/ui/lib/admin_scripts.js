// Install and uninstall scripts of a test's own, in a temporary resource
// directory (KORVALE_BUNDLE_RESOURCES). The application runs them through our
// osascript stand-in, as "do shell script ... with administrator privileges".
// Each records its arguments, one line per run, so a test can tell whether
// and how it ran.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const q = (s) => `'${String(s).replace(/'/g, "'\\''")}'`;

// `install` and `uninstall` are shell fragments run after the recording.
function resourceDir({ install = 'exit 0', uninstall = 'exit 0' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvale-ui-res-'));
  const write = (name, body) => {
    fs.writeFileSync(path.join(dir, name), `#!/bin/sh\nprintf '%s\\n' "$*" >> ${q(path.join(dir, `${name}.runs`))}\n${body}\n`, { mode: 0o755 });
  };
  write('install-helper.sh', install);
  write('uninstall-helper.sh', uninstall);
  const runs = (name) => {
    const file = path.join(dir, `${name}.runs`);
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').slice(0, -1) : [];
  };
  return {
    dir,
    installRuns: () => runs('install-helper.sh'),
    uninstallRuns: () => runs('uninstall-helper.sh'),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

module.exports = { resourceDir, shellWord: q };
