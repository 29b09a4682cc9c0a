// The client side of a full-system run: the real helper (started and killed
// by the test), the real application window through the UI harness, the
// networksetup stand-in's state, and a traffic source. Runs inside the client
// namespaces that tests/system/run.sh sets up (demo/client.sh exec).
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { startKorvale, sleep, stopProcess } = require('../ui/lib/harness');

const BUILD = process.env.KV_BUILD;
const DATA = process.env.KV_DATA;
const SOCKET = path.join(DATA, 'helper.sock');
const NS_STATE = process.env.KORVALE_NETWORKSETUP_STATE;
const BEFORE = path.join(process.env.KV_WORK, 'networksetup.before.json');

// The services' proxy settings as the user meets them: each proxy's switch,
// its host and port when it is switched on, and the bypass domains. A proxy
// that was off before connecting is switched off again on restore, and keeps
// the host and port it had while it pointed at the core (as networksetup
// does on a Mac), so those two are not compared for it.
function services(file) {
  const proxy = (p) => (p.enabled ? { enabled: true, server: p.server, port: p.port } : { enabled: false });
  return JSON.stringify(JSON.parse(fs.readFileSync(file, 'utf8')).services.map((s) => ({
    name: s.name, enabled: s.enabled, web: proxy(s.web), secure: proxy(s.secure), socks: proxy(s.socks), bypass: s.bypass,
  })));
}
const servicesNow = () => services(NS_STATE);
const rawServices = () => JSON.parse(fs.readFileSync(NS_STATE, 'utf8')).services;
const servicesBefore = () => services(BEFORE);

// One request on the helper socket, as the application sends it.
function helperCall(cmd, timeoutMs = 3000) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(SOCKET);
    let text = '';
    const timer = setTimeout(() => { sock.destroy(); reject(new Error(`helper ${cmd}: no answer`)); }, timeoutMs);
    sock.on('connect', () => sock.write(`${JSON.stringify({ cmd })}\n`));
    sock.on('data', (d) => { text += d; });
    sock.on('end', () => { clearTimeout(timer); try { resolve(JSON.parse(text)); } catch (e) { reject(e); } });
    sock.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

async function waitUntil(description, fn, timeoutMs = 10000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${description}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await sleep(stepMs);
  }
}

function startHelper() {
  const proc = spawn(path.join(BUILD, 'cmd/korvale-helper/korvale-helper'), [], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  proc.log = () => err;
  return waitUntil('the helper to answer ping', async () => (await helperCall('ping')).ok && proc, 10000)
    .catch((e) => { throw new Error(`${e.message}\n${err}`); });
}

// Process ids of running cores (the helper's bin/sing-box) in this world.
// Other worlds running side by side have cores at the same path (in mount
// namespaces of their own), so only this network namespace counts.
function corePids() {
  const ownNet = fs.readlinkSync('/proc/self/ns/net');
  const inThisWorld = (pid) => { try { return fs.readlinkSync(`/proc/${pid}/ns/net`) === ownNet; } catch (e) { return false; } };
  try {
    return execFileSync('pgrep', ['-f', path.join(DATA, 'bin/sing-box')], { encoding: 'utf8' })
      .split('\n').filter(Boolean).map(Number).filter(inThisWorld);
  } catch (e) {
    return [];
  }
}

// Puts a core in the helper's place that sleeps `seconds` before it starts
// the real one, so that a quit can land while the helper starts it. Returns
// a file that each start of it creates first: the helper runs the core from
// a descriptor, so until the real one runs no process names the core's path.
function slowCore(seconds) {
  const core = path.join(DATA, 'bin/sing-box');
  const real = `${core}.real`;
  const started = path.join(path.dirname(DATA), 'korvale-slow-core.started');
  if (!fs.existsSync(real)) fs.renameSync(core, real);
  fs.writeFileSync(core, `#!/bin/sh\n: > '${started}'\nsleep ${seconds}\nexec '${real}' "$@"\n`, { mode: 0o755 });
  fs.rmSync(started, { force: true });
  return started;
}

// Downloads from the test host's web site, through the mixed port or, in TUN
// mode, straight (the TUN interface carries it). The site is reachable only
// through the proxy server, so every byte counted went through it.
function trafficSource({ viaMixedPort }) {
  let stopped = false;
  const loop = (async () => {
    while (!stopped) {
      const args = ['-s', '-o', '/dev/null', '--max-time', '4'];
      if (viaMixedPort) args.push('-x', 'http://127.0.0.1:7890'); else args.push('--noproxy', '*');
      args.push(`http://${process.env.KV_TARGET_ADDR}/blob?kb=96`);
      await new Promise((r) => spawn('curl', args, { stdio: 'ignore' }).on('exit', r));
      await sleep(300);
    }
  })();
  return async () => { stopped = true; await loop; };
}

// Every window started in this run, oldest first: a failure reports the
// last one's log, which is the window a case was driving.
const startedApps = [];
const lastApp = () => startedApps[startedApps.length - 1];

// The application in a fresh home whose state file holds the subscription
// and `extraSettings`; or, with `configFrom`, a copy of another home's
// configuration directory as it was left (a start after a crash).
async function startApp(extraSettings = {}, { configFrom } = {}) {
  const settings = {
    subscriptionURL: process.env.KV_SUB_URL, mode: 'rule', latencyTestURL: process.env.KV_CHECK_URL, ...extraSettings,
  };
  const ctx = await startKorvale({
    setupHome: (home) => {
      const config = path.join(home, '.config/Korvale');
      fs.mkdirSync(config, { recursive: true });
      if (configFrom) {
        fs.cpSync(configFrom, config, { recursive: true });
      } else {
        fs.writeFileSync(path.join(config, 'state.json'), JSON.stringify({ settings }, null, 2));
      }
    },
  });
  startedApps.push(ctx);
  const s = ctx.session;
  ctx.text = async (id) => s.execute(`return document.getElementById(${JSON.stringify(id)}).textContent;`);
  ctx.click = async (css) => s.click(await s.find(css));
  ctx.tab = (page) => ctx.click(`.tab[data-page="${page}"]`);
  // Waits for the subscription's nodes (the start-up refresh fetches them);
  // then selects the node whose id contains `portText` and goes home.
  ctx.pickNode = async (portText) => {
    await ctx.tab('nodes');
    const css = `.node-row[data-id*="|${portText}|"] .node-select`;
    await waitUntil('the subscription nodes', () => s.execute(`return document.querySelector(${JSON.stringify(css)}) !== null;`), 20000);
    await ctx.click(css);
    await waitUntil('the node to be selected', () => s.execute(`return document.querySelector(${JSON.stringify(`.node-row.selected[data-id*="|${portText}|"]`)}) !== null;`));
    await ctx.tab('home');
  };
  ctx.selectedNodeId = () => s.execute('const r = document.querySelector(".node-row.selected"); return r ? r.dataset.id : "";');
  ctx.status = () => ctx.text('statusText');
  ctx.waitStatus = (want, ms = 15000) => waitUntil(`status ${want}`, async () => (await ctx.status()) === want, ms);
  ctx.errorText = () => s.execute('const b = document.getElementById("errorBanner"); return b && !b.hidden && !b.classList.contains("hidden") ? document.getElementById("errorText").textContent : "";');
  return ctx;
}

module.exports = {
  BUILD, DATA, SOCKET, startHelper, startApp, lastApp, helperCall, corePids, trafficSource, slowCore,
  servicesNow, servicesBefore, rawServices, waitUntil, sleep, stopProcess,
};
