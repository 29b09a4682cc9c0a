// The stacks of a stuck window, for the failure message: every thread of the
// korvale process and of the processes it started (the web engine's), read
// with gdb before the harness kills them. A start that hangs once in a
// hundred runs is then explained by the run that shows it.
'use strict';

const { execFile } = require('node:child_process');
const fs = require('node:fs');

// The process's name and its parent, from /proc/PID/stat (the name is in
// parentheses and may itself hold spaces or parentheses).
function procStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = stat.lastIndexOf(')');
    return { name: stat.slice(stat.indexOf('(') + 1, close), ppid: Number(stat.slice(close + 2).split(' ')[1]) };
  } catch (e) {
    return null;  // gone meanwhile
  }
}

// `pid` and every process below it, parents first.
function processTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const st = procStat(entry);
    if (!st) continue;
    if (!children.has(st.ppid)) children.set(st.ppid, []);
    children.get(st.ppid).push(Number(entry));
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) || []) walk(c);
  };
  walk(pid);
  return out;
}

function backtraces(pid, limitMs) {
  const args = ['-batch', '-nx', '-iex', 'set debuginfod enabled off', '-p', String(pid),
    '-ex', 'set pagination off', '-ex', 'thread apply all bt'];
  return new Promise((resolve) => {
    execFile('gdb', args, { timeout: limitMs, maxBuffer: 8 << 20, killSignal: 'SIGKILL' }, (err, stdout, stderr) => {
      if (err && err.code === 'ENOENT') return resolve('(gdb is not installed: scripts/setup.sh --for-tests installs it)');
      // gdb's own chatter about missing debug files is left out; its errors stay.
      const text = stdout.split('\n').filter((l) => /^(Thread |#\d)/.test(l)).join('\n');
      if (text) return resolve(text);
      return resolve(`(no stacks: ${err ? err.message : ''} ${stderr.trim().split('\n').slice(-3).join(' / ')})`);
    });
  });
}

// Where the kernel holds each thread (state and wait channel): what gdb
// cannot show, and all there is when it cannot attach.
function kernelWaits(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).map((tid) => {
      const read = (f) => { try { return fs.readFileSync(`/proc/${pid}/task/${tid}/${f}`, 'utf8').trim(); } catch (e) { return '?'; } };
      const stat = read('stat');
      const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
      return `${tid} ${read('comm')} ${state} ${read('wchan')}`;
    }).join('\n');
  } catch (e) {
    return '(gone)';
  }
}

// Every thread's stack of each of `pids` (one or several) and of their
// descendants, as one text.
async function threadDump(pids, limitMs = 30000) {
  const roots = [].concat(pids).filter(Boolean);
  const alive = roots.filter((pid) => procStat(pid));
  if (alive.length === 0) return `(process ${roots.join(', ')} has already ended: no stacks)`;
  const parts = [];
  for (const p of alive.flatMap(processTree)) {
    const st = procStat(p);
    if (!st) continue;
    parts.push(`--- threads of ${p} (${st.name}): id, name, state, kernel wait\n${kernelWaits(p)}\n${await backtraces(p, limitMs)}`);
  }
  return parts.join('\n');
}

module.exports = { threadDump, processTree };
