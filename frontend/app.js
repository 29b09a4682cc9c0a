// 云梭 page script: renders the application's view and runs the user's
// commands. The application is the only source of truth: after every command
// the page asks for the whole view again and renders it.
//
// The pure helpers at the top touch no DOM, so the file can also be loaded by
// a plain script engine (node) for checks of the formatting rules.
(function (global) {
  'use strict';

  // ---------------------------------------------------------------------------
  // Fixed tables and texts

  const STATUS_TEXT = {
    disconnected: '未连接',
    connecting: '连接中…',
    connected: '已连接',
    error: '连接失败',
  };

  const MODE_NAMES = {
    rule: '规则分流',
    global: '全局代理',
    direct: '直连',
  };

  // Changing one of these while connected makes the application reconnect.
  const RECONNECT_KEYS = [
    'adBlock', 'bypassLAN', 'allowInsecure', 'utlsEnabled',
    'customProxyRules', 'customDirectRules', 'useTUN',
  ];

  // Saved at once, but read by the core only when it starts: a change made
  // while connected takes effect with the next connection.
  const NEXT_CONNECTION_KEYS = ['verboseLog'];

  const LATENCY_FAILED = '失败';
  const HELPER_MISMATCH = '网络组件版本不匹配，需要更新';
  // An installed helper that does not answer: the same words in the banner
  // (the application's texts begin with them) and in 设置.
  const HELPER_SILENT = '网络组件已安装，但没有响应';
  // The application's error after the helper ended under a connection; the
  // banner offers the way back to the user's own proxy settings.
  const HELPER_LOST = '网络组件意外退出，系统代理可能仍在使用中';
  const RESTORE_PROXY = '恢复系统代理';

  // The traffic chart: one slot per live sample (one a second), in a box of
  // the SVG's viewBox units.
  const CHART_SLOTS = 60;
  const CHART_WIDTH = 120;
  const CHART_HEIGHT = 36;

  const TOAST_MS = 3600;
  // The search runs once the keys pause this long: a long list is filtered
  // once per word, not once per key.
  const SEARCH_PAUSE_MS = 120;
  const APP_WAIT_MS = 8000;
  const APP_POLL_MS = 100;
  const NOT_READY = '应用尚未就绪';

  // ---------------------------------------------------------------------------
  // Pure helpers

  function errorText(err) {
    if (err === undefined || err === null) return '';
    if (typeof err === 'string') return err;
    if (typeof err.message === 'string') return err.message;
    try {
      return String(err);
    } catch (e) {
      return '';
    }
  }

  function friendlyError(err) {
    const text = errorText(err).replace(/^(?:\s*error:\s*)+/i, '').trim();
    const lower = text.toLowerCase();
    if (!text) return '操作没有完成，请重试';
    if (lower.includes('context canceled')) return '操作已取消，请重试';
    if (lower.includes('econnrefused') || lower.includes('actively refused')) {
      return '连接被拒绝，请检查网络后重试';
    }
    if ((lower.includes('no such host') || lower.includes('dns')) && lower.includes('lookup')) {
      return '无法解析服务器地址，请检查网络或订阅';
    }
    return text;
  }

  function toNumber(value) {
    const n = typeof value === 'number' ? value : Number(value);
    return Number.isFinite(n) ? n : 0;
  }

  const BYTE_UNITS = ['KB', 'MB', 'GB', 'TB'];

  function formatBytes(value) {
    const n = toNumber(value);
    if (n < 1024) return `${Math.round(n)} B`;
    let v = n / 1024;
    let unit = 0;
    while (v >= 1024 && unit < BYTE_UNITS.length - 1) {
      v /= 1024;
      unit++;
    }
    return `${v >= 100 ? v.toFixed(0) : v.toFixed(1)} ${BYTE_UNITS[unit]}`;
  }

  function formatRate(value) {
    return `${formatBytes(value)}/s`;
  }

  function parseTime(value) {
    if (value === null || value === undefined || value === '') return null;
    const d = new Date(value);
    return Number.isNaN(d.getTime()) ? null : d;
  }

  function formatTime(value) {
    const d = parseTime(value);
    if (!d) return '尚未更新';
    const text = d.toLocaleString('zh-CN', {
      month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
    });
    return `更新于 ${text}`;
  }

  function formatDate(value) {
    const d = parseTime(value);
    if (!d) return '';
    return d.toLocaleDateString('zh-CN', { year: 'numeric', month: 'numeric', day: 'numeric' });
  }

  function escapeHTML(value) {
    return String(value === null || value === undefined ? '' : value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function escapeAttr(value) {
    return escapeHTML(value).replace(/'/g, '&#39;');
  }

  function text(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  // The node identifier, as the application gives it with each node of the
  // view: the page never builds one.
  function nodeId(node) {
    return text(node.id);
  }

  function latencyOf(latencies, id) {
    if (!latencies || !Object.prototype.hasOwnProperty.call(latencies, id)) return null;
    const v = latencies[id];
    return typeof v === 'number' && Number.isFinite(v) ? v : null;
  }

  // Made at the first sort by name: its Chinese tables are about 1 MB of
  // the web process's memory, which a session that never sorts by name does
  // not need.
  let nameCollator;

  function textCompare() {
    if (nameCollator === undefined) nameCollator = typeof Intl !== 'undefined' ? new Intl.Collator('zh-CN') : null;
    return nameCollator ? nameCollator.compare : (x, y) => (x < y ? -1 : x > y ? 1 : 0);
  }

  // The searched text of a node, made once per node object: a keystroke in a
  // list of tens of thousands of nodes only compares. The view's nodes are
  // new objects with every view, so an entry never outlives its node.
  const haystacks = typeof WeakMap !== 'undefined' ? new WeakMap() : null;

  function haystackOf(n) {
    let hay = haystacks ? haystacks.get(n) : undefined;
    if (hay === undefined) {
      hay = [n.name, n.region, n.server, n.protocolType]
        .map(text)
        .filter((s) => s !== '')
        .join(' ')
        .toLowerCase();
      if (haystacks) haystacks.set(n, hay);
    }
    return hay;
  }

  // A list of nodes in the order `sort` asks for, kept per list: sorting
  // tens of thousands of names with the collator takes longer than a frame,
  // and every view and search key redraws the list. The latency order is
  // kept for one latency table (a measurement brings a new one).
  const orders = typeof WeakMap !== 'undefined' ? new WeakMap() : null;

  function orderedNodes(nodes, sort, latencies) {
    const byLatency = sort === 'latency';
    const known = orders ? orders.get(nodes) : undefined;
    if (known && known.sort === sort && (!byLatency || known.latencies === latencies)) return known.list;
    const list = sortNodes(nodes.filter((n) => n && typeof n === 'object'), sort, latencies);
    if (orders) orders.set(nodes, { sort, latencies, list });
    return list;
  }

  // The nodes the list shows, filtered by the search text and ordered by
  // `sort` ("default", "latency" or "name"). Array sort is stable, so equal
  // keys keep the subscription's order, and filtering the ordered list gives
  // the order of the matches. The array returned may be shared: read only.
  function visibleNodes(nodes, query, sort, latencies) {
    const q = text(query).trim().toLowerCase();
    const list = Array.isArray(nodes) ? orderedNodes(nodes, sort, latencies) : [];
    return q ? matching(list, q) : list;
  }

  // The searched texts of an ordered list, in its order, made once per list:
  // a search key is then one loop of string searches, which the interpreter
  // runs several times faster than a filter with a call per node.
  const listTexts = typeof WeakMap !== 'undefined' ? new WeakMap() : null;

  function matching(list, q) {
    let texts = listTexts ? listTexts.get(list) : undefined;
    if (!texts) {
      texts = list.map(haystackOf);
      if (listTexts) listTexts.set(list, texts);
    }
    const out = [];
    for (let i = 0; i < texts.length; i++) if (texts[i].includes(q)) out.push(list[i]);
    return out;
  }

  // Each node's name and delay are read once, not at each of the n log n
  // comparisons: the page's script runs in JavaScriptCore's interpreter
  // (app/shell/shell_linux.cpp), where that halves the time of sorting tens
  // of thousands of nodes.
  function sortNodes(list, sort, latencies) {
    const byLatency = sort === 'latency';
    if (!byLatency && sort !== 'name') return list;
    const compare = textCompare();
    const keyed = list.map((n) => ({ n, name: text(n.name), ms: byLatency ? latencyOf(latencies, nodeId(n)) : null }));
    const byName = (a, b) => compare(a.name, b.name);
    // Nodes without a delay go last, in name order.
    const byDelay = (a, b) => {
      if (a.ms === null) return b.ms === null ? byName(a, b) : 1;
      if (b.ms === null) return -1;
      return a.ms - b.ms || byName(a, b);
    };
    keyed.sort(byLatency ? byDelay : byName);
    for (let i = 0; i < keyed.length; i++) list[i] = keyed[i].n;
    return list;
  }

  // A node's row. Its key is made only when asked for: a list is rebuilt
  // with every view and search, tens of thousands of rows at a time.
  class NodeRow {
    constructor(group, node) {
      this.group = group;
      this.node = node;
    }

    get kind() {
      return 'node';
    }

    get key() {
      return `node:${nodeId(this.node)}`;
    }
  }

  // The rows of the node list, one flat array whatever the kinds: for each
  // group (a subscription: { id, name, nodes }) its header, the rows that
  // `topRows(group, query)` puts at its top, then its nodes as visibleNodes
  // searches and orders them. A group with no node matching the search is
  // left out, a collapsed one (its id in `collapsed`) shows only its header.
  // A single group has no header: there is nothing to tell apart or fold.
  // Returns the rows ({ kind, key, group, ... }) and the count of nodes that
  // match the search (`shown`) of all of them (`total`).
  function listRows(groups, { query = '', sort = 'default', latencies = {}, collapsed = null, topRows = null } = {}) {
    const rows = [];
    let shown = 0;
    let total = 0;
    const headed = groups.length > 1;
    const searching = text(query).trim() !== '';
    for (const group of groups) {
      const nodes = visibleNodes(group.nodes, query, sort, latencies);
      total += Array.isArray(group.nodes) ? group.nodes.length : 0;
      shown += nodes.length;
      if (searching && nodes.length === 0) continue;
      const folded = headed && !!collapsed && collapsed.has(group.id);
      if (headed) {
        rows.push({ kind: 'header', key: `header:${group.id}`, group, count: nodes.length, folded, searching });
      }
      if (folded) continue;
      if (topRows) rows.push(...topRows(group, query));
      for (const node of nodes) rows.push(new NodeRow(group, node));
    }
    return { rows, shown, total };
  }

  // A name as the list draws it: [head, tail]. A long name keeps its last
  // NAME_TAIL characters whole and lets the head give way with an ellipsis,
  // so names that differ only at the end ("… 专线 01", "… 专线 02") stay
  // apart in a narrow row. Characters are grapheme clusters: a flag or an
  // emoji is never cut in two. A short name is all head.
  const NAME_TAIL = 8;
  const NAME_SPLIT_AT = 14;
  const graphemes =
    typeof Intl !== 'undefined' && typeof Intl.Segmenter === 'function'
      ? (() => {
          const seg = new Intl.Segmenter('zh-CN', { granularity: 'grapheme' });
          return (s) => Array.from(seg.segment(s), (x) => x.segment);
        })()
      : (s) => Array.from(s);

  function nameParts(value) {
    const name = text(value);
    if (name.length <= NAME_SPLIT_AT) return [name, ''];
    const chars = graphemes(name);
    if (chars.length <= NAME_SPLIT_AT) return [name, ''];
    return [chars.slice(0, -NAME_TAIL).join(''), chars.slice(-NAME_TAIL).join('')];
  }

  // Puts `value` into a .split-name element as the list draws names: the
  // head gives way, the tail stays whole. The text is the whole name, so
  // assistive technology (and textContent) reads all of it.
  function fillSplitName(el, value) {
    const parts = nameParts(value).filter((part, i) => i === 0 || part !== '');
    el.replaceChildren(
      ...parts.map((part, i) => {
        const span = document.createElement('span');
        span.className = i === 0 ? 'name-head' : 'name-tail';
        span.textContent = part;
        return span;
      }),
    );
  }

  // Entries of a custom-rule text, read as the application reads it: pieces
  // between blanks, commas and full-width commas; a piece that begins with
  // "#" or "//" comments out the rest of its line.
  function countRules(value) {
    let n = 0;
    for (const line of text(value).split('\n')) {
      for (const piece of line.split(/[\s,，]+/)) {
        if (piece.startsWith('#') || piece.startsWith('//')) break;
        if (piece !== '') n++;
      }
    }
    return n;
  }

  // The application refuses a rule text with the field's label in front of
  // the line it names ("强制走代理：第 3 行：…"): [field id, the rest], or null.
  const RULE_FIELDS = [['customProxyRules', '强制走代理：'], ['customDirectRules', '强制直连：']];

  function ruleFieldError(message) {
    const m = text(message);
    for (const [id, label] of RULE_FIELDS) {
      if (m.startsWith(label)) return [id, m.slice(label.length)];
    }
    return null;
  }

  function rulesSummaryText(proxyText, directText) {
    const p = countRules(proxyText);
    const d = countRules(directText);
    if (p === 0 && d === 0) return '未添加自定义规则';
    return `${p} 条强制代理 · ${d} 条强制直连`;
  }

  // The text of a measured latency, the same in the list and on the home card.
  // A local server may answer within the millisecond: 0 is a measurement.
  function formatLatency(ms) {
    return ms === null || ms === undefined ? '' : `${ms} ms`;
  }

  function latencyClass(ms) {
    if (ms === null) return 'idle';
    if (ms > 500) return 'bad';
    if (ms > 200) return 'warn';
    return '';
  }

  // The protocol as the node row names it.
  function protocolLabel(type) {
    const t = text(type);
    return t === 'shadowsocks' ? 'SS' : t.toUpperCase();
  }

  // The host of a link, or '' when it is none.
  function hostOf(value) {
    try {
      return new URL(text(value)).host;
    } catch (e) {
      return '';
    }
  }

  function isHttpLink(value) {
    let url;
    try {
      url = new URL(value);
    } catch (e) {
      return false;
    }
    const scheme = url.protocol.replace(/:$/, '').toLowerCase();
    return scheme === 'http' || scheme === 'https';
  }

  // The polyline of one rate series for the traffic chart: the last `slots`
  // of `samples` (oldest first) across a box `width` x `height` whose top
  // stands for `max`, the newest at the right edge. Slots before the first
  // sample count as 0, so a steady series gives the same line every time
  // (and costs no drawing).
  function chartPoints(samples, slots, width, height, max) {
    if (slots < 1) return '';
    const step = slots > 1 ? width / (slots - 1) : 0;
    const top = max > 0 ? max : 1;
    const out = [];
    for (let i = 0; i < slots; i++) {
      const k = samples.length - slots + i;
      const v = k >= 0 ? Math.max(0, toNumber(samples[k])) : 0;
      const x = width - (slots - 1 - i) * step;
      const y = height - (Math.min(v, top) / top) * height;
      out.push(`${+x.toFixed(1)},${+y.toFixed(1)}`);
    }
    return out.join(' ');
  }

  function modeName(mode) {
    return Object.prototype.hasOwnProperty.call(MODE_NAMES, mode) ? MODE_NAMES[mode] : text(mode);
  }

  const pure = Object.freeze({
    friendlyError, formatBytes, formatRate, formatTime, formatDate, escapeHTML, escapeAttr,
    nodeId, visibleNodes, listRows, nameParts, countRules, ruleFieldError, rulesSummaryText, latencyClass, isHttpLink, modeName,
    formatLatency, chartPoints, protocolLabel,
  });

  if (typeof module === 'object' && module && module.exports) module.exports = pure;
  if (typeof document === 'undefined') return;

  // Read-only access to the formatting rules, for diagnostics and the UI tests.
  global.korvaleUI = pure;

  // ---------------------------------------------------------------------------
  // Page state
  //
  // Everything the page remembers between events, in one place. The
  // application's view is the truth; the rest is what the page adds of its own:
  // the command under way, the failure it shows, the user's list choices and
  // the last minute of traffic. Only the page script reads or writes it.
  const page = {
    // The application's view: the whole one asked for at start, kept current
    // by the events that each replace one part of it; null until it arrives.
    view: null,
    // The newest "traffic" sample of the running connection.
    liveTraffic: null,
    // The timer that hides the toast.
    toastTimer: null,
    // An exclusive command (subscription update, connect or disconnect, the
    // network component) is under way; another has to wait for it.
    busy: false,
    // "connect" or "disconnect" while the power button's command runs.
    pendingAction: null,
    // The application's last notice (announceNotice), so each shows once.
    lastNotice: '',
    // The text of the banner the user closed: it stays closed while the view
    // carries that text, until a command fails again (fail) or is retried.
    dismissedError: '',
    // The failure text of the page's own last command, shown when the view has none.
    localError: '',
    // The banner's retry: { fn, label }, or null.
    retryState: null,
    // The node list's search text and order ("default", "latency", "name").
    nodeQuery: '',
    nodeSort: 'default',
    // The ids of the subscriptions whose group the user folded.
    collapsedGroups: new Set(),
    // The node list's rows (listRows), where each starts (rowTops) and the
    // window of them drawn now ({ first, last, focus }; null: draw anew).
    rows: [],
    rowTops: new Float64Array(1),
    rowWindow: null,
    // The subscription whose name is being edited in the settings, or ''.
    renamingID: '',
    // The custom rules were opened once for stored rules; later the user decides.
    advancedInitialized: false,
    // The application's events are subscribed.
    runtimeBound: false,
    // The last failure a command reported: its friendly text, retry and area
    // ("subscription", "connection", "settings", "latency", "helper"). It
    // outlives the banner's hiding at the next command, so that an error the
    // view still carries keeps its own retry.
    lastFailure: null,
    // An error of the view that a later success of the same area has answered;
    // the banner no longer shows it while the view still carries it.
    settledError: '',
    // The area of the command under way: its own old failure stays hidden
    // while it runs, so the banner does not flash back with the first view the
    // command brings.
    runningArea: '',
    // Nodes whose last measurement failed (the view keeps successes only).
    failedLatency: new Set(),
    // The rates of the live samples of this connection, oldest first, and what
    // the traffic chart shows now.
    rateHistory: [],
    chartShown: '',
  };

  const $ = (id) => document.getElementById(id);

  function currentState() {
    return (page.view && page.view.state) || {};
  }

  function currentSettings() {
    return currentState().settings || {};
  }

  // A selection of a subscription's automatic choice: this and its id.
  const AUTO_PREFIX = 'auto:';

  // The subscriptions in the user's order, each with its nodes.
  function currentSubscriptions() {
    const subs = currentState().subscriptions;
    return Array.isArray(subs) ? subs : [];
  }

  // Every subscription's nodes, in the subscriptions' order.
  function currentNodes() {
    const nodes = [];
    for (const sub of currentSubscriptions()) if (Array.isArray(sub.nodes)) nodes.push(...sub.nodes);
    return nodes;
  }

  // The subscription that holds the node of `id`, or null.
  function subscriptionOfNode(id) {
    return (
      currentSubscriptions().find((sub) => Array.isArray(sub.nodes) && sub.nodes.some((n) => nodeId(n) === id)) || null
    );
  }

  function findSubscription(id) {
    return currentSubscriptions().find((sub) => text(sub.id) === id) || null;
  }

  // The name the user knows a subscription by.
  function subscriptionTitle(sub) {
    return text(sub.displayName) || hostOf(sub.url) || '订阅';
  }

  // Why the node's last test of all nodes failed, or '' (never tested, or it answered).
  function latencyFailureOf(id) {
    const failures = (page.view && page.view.latencyFailures) || {};
    return Object.prototype.hasOwnProperty.call(failures, id) ? text(failures[id]) : '';
  }

  function currentLatencies() {
    return (page.view && page.view.latencies) || {};
  }

  // Some subscription has a link to refresh.
  function hasSubscriptionLink() {
    return currentSubscriptions().some((sub) => text(sub.url).trim() !== '');
  }

  // The latest refresh of any subscription, or null.
  function latestUpdate() {
    let latest = null;
    for (const sub of currentSubscriptions()) {
      const d = parseTime(sub.lastUpdated);
      if (d && !sub.handAdded && (!latest || d > parseTime(latest))) latest = sub.lastUpdated;
    }
    return latest;
  }

  // ---------------------------------------------------------------------------
  // The application object

  function application() {
    const root = global.korvale;
    const obj = root && root.App;
    if (!obj) throw new Error(NOT_READY);
    return obj;
  }

  function appReady() {
    try {
      const obj = global.korvale && global.korvale.App;
      return !!obj && typeof obj.GetState === 'function';
    } catch (e) {
      return false;
    }
  }

  // Every call to the application goes through here; always a promise.
  function callApp(method, ...args) {
    try {
      const obj = application();
      if (typeof obj[method] !== 'function') throw new Error(NOT_READY);
      return Promise.resolve(obj[method](...args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function report(message) {
    try {
      const obj = global.korvale && global.korvale.App;
      if (!obj || typeof obj.Log !== 'function') return;
      const p = obj.Log(String(message));
      if (p && typeof p.catch === 'function') p.catch(() => {});
    } catch (e) {
      // Logging must never disturb the page.
    }
  }

  // The whole view, asked for once at start (and by a retry that has nothing
  // else to run); after it the application's events keep the page current.
  async function refreshState() {
    const next = await callApp('GetState');
    if (!next || typeof next !== 'object') throw new Error('操作没有完成，请重试');
    page.view = next;
    render();
    return page.view;
  }

  // Each event carries one part of the view: the part it replaces there and
  // what is drawn again. Events before the first whole view are dropped: the
  // view asked for at start is newer.
  const VIEW_EVENTS = {
    status: {
      apply: (view, p) => Object.assign(view, p),
      draw: () => {
        renderConnection();
        announceNotice();
      },
    },
    // the view keeps the list in its state, the notice at its top
    subscription: {
      apply: (view, p) => {
        view.state.subscriptions = Array.isArray(p.subscriptions) ? p.subscriptions : [];
        view.skippedNotice = p.skippedNotice;
      },
      draw: () => render(),
    },
    settings: {
      apply: (view, p) => {
        view.state.settings = p;
      },
      draw: () => render(),
    },
    latency: { apply: (view, p) => Object.assign(view, p), draw: () => render() },
  };

  function applyEvent(name, payload) {
    const next = payloadObject(payload);
    if (!next || !page.view) return;
    if (!page.view.state || typeof page.view.state !== 'object') page.view.state = {};
    VIEW_EVENTS[name].apply(page.view, next);
    VIEW_EVENTS[name].draw();
  }

  // A refresh made only to bring the page back in line after a failure.
  async function resync() {
    try {
      await refreshState();
    } catch (e) {
      // ignored
    }
  }

  // ---------------------------------------------------------------------------
  // Feedback: toast, banner, busy buttons

  function hideToast() {
    if (page.toastTimer) clearTimeout(page.toastTimer);
    page.toastTimer = null;
    $('toast').classList.add('hidden');
  }

  function toast(message) {
    const el = $('toast');
    el.textContent = message;
    el.classList.remove('hidden');
    if (page.toastTimer) clearTimeout(page.toastTimer);
    page.toastTimer = setTimeout(() => {
      page.toastTimer = null;
      el.classList.add('hidden');
    }, TOAST_MS);
  }

  function hideBanner() {
    $('errorBanner').classList.add('hidden');
  }

  function showError(message, retry) {
    if (!message) {
      hideBanner();
      return;
    }
    $('errorText').textContent = message;
    const button = $('errorRetry');
    if (retry) {
      button.textContent = retry.label || '重试';
      button.classList.remove('hidden');
    } else {
      button.classList.add('hidden');
    }
    $('errorBanner').classList.remove('hidden');
  }

  // Shows a command's failure in the banner. `area` names the kind of
  // command; a later success of the same area answers the failure. The toast
  // of the failed work (正在更新订阅… and the like) goes with it.
  function fail(message, fn, label, area) {
    page.localError = message;
    page.dismissedError = '';
    page.retryState = typeof fn === 'function' ? { fn, label: label || '重试' } : null;
    page.lastFailure = { message, retry: page.retryState, area: area || '' };
    page.settledError = '';
    page.runningArea = '';
    hideToast();
    showError(message, page.retryState);
    report(`操作失败：${message}`);
  }

  // A command of `area` has succeeded: the user has moved on, so a failure of
  // that area is over, also while the view still carries its text.
  function settle(area) {
    page.retryState = null;
    page.localError = '';
    if (page.runningArea === area) page.runningArea = '';
    if (page.lastFailure && page.lastFailure.area === area) {
      page.settledError = page.lastFailure.message;
      page.lastFailure = null;
    }
  }

  function beginAction(area) {
    page.runningArea = area || '';
    page.localError = '';
    page.retryState = null;
    hideBanner();
  }

  function dismissError() {
    page.dismissedError = $('errorText').textContent;
    page.localError = '';
    page.retryState = null;
    hideBanner();
  }

  function runRetry() {
    const retry = page.retryState;
    page.dismissedError = '';
    hideBanner();
    if (retry && typeof retry.fn === 'function') {
      Promise.resolve()
        .then(() => retry.fn())
        .catch(() => {});
    } else {
      resync();
    }
  }

  function setTextBusy(button, on, busyText) {
    if (!button) return;
    if (on) {
      if (button.dataset.idleText === undefined) button.dataset.idleText = button.textContent.trim();
      if (busyText) button.textContent = busyText;
      button.classList.add('is-busy');
      button.disabled = true;
    } else {
      if (button.dataset.idleText !== undefined) {
        button.textContent = button.dataset.idleText;
        delete button.dataset.idleText;
      }
      button.classList.remove('is-busy');
      button.disabled = false;
    }
  }

  // ---------------------------------------------------------------------------
  // Rendering

  function selectedNode() {
    const nodes = currentNodes();
    const id = currentSettings().selectedNodeID;
    return nodes.find((n) => nodeId(n) === id) || nodes[0] || null;
  }

  // ---------------------------------------------------------------------------
  // A subscription's automatic choice (自动选择): the core picks among its
  // nodes and moves off one that stops answering. Its selection value comes
  // with the subscription ("autoSelectID"), as node ids come with the nodes.

  const AUTO_NAME = '自动选择';

  // The selection values of the subscriptions' automatic choices.
  function autoSelectIDs() {
    const state = currentState();
    const subs = Array.isArray(state.subscriptions) ? state.subscriptions : [state];
    return subs.map((s) => text(s && s.autoSelectID)).filter((id) => id !== '');
  }

  // The automatic choice's value of the group with subscription id `groupID`
  // ('' for the one subscription of a view without a list of them).
  function autoSelectIDFor(groupID) {
    const state = currentState();
    if (!Array.isArray(state.subscriptions)) return text(state.autoSelectID);
    const sub = state.subscriptions.find((s) => s && text(s.id) === text(groupID));
    return sub ? text(sub.autoSelectID) : '';
  }

  function autoSelected() {
    const id = text(currentSettings().selectedNodeID);
    return id !== '' && autoSelectIDs().includes(id);
  }

  // The node the core's group has in use, while connected through it; null
  // before it has named one.
  function autoNodeInUse() {
    if (!page.view || page.view.status !== 'connected') return null;
    const id = text(page.view.autoNodeID);
    if (!id) return null;
    const state = currentState();
    const lists = Array.isArray(state.subscriptions) ? state.subscriptions.map((s) => (s && s.nodes) || []) : [currentNodes()];
    for (const nodes of lists) {
      const node = nodes.find((n) => nodeId(n) === id);
      if (node) return node;
    }
    return null;
  }

  // "自动选择 · 香港 01" while the group has a node in use, else "自动选择".
  function autoChoiceLabel() {
    const inUse = autoNodeInUse();
    return inUse ? `${AUTO_NAME} · ${text(inUse.name)}` : AUTO_NAME;
  }

  function powerHint(status, connecting) {
    if (!page.view) return '正在启动，请稍候…';
    if (page.pendingAction === 'disconnect') return '正在断开连接…';
    if (connecting) return '正在建立连接，请稍候…';
    if (status === 'connected' && text(page.view.connectionHint)) return text(page.view.connectionHint);
    if (status === 'connected') return '连接已建立，点击圆形按钮可断开';
    if (status === 'error') return '连接没有成功，点击圆形按钮重试';
    if (currentSubscriptions().length === 0) return '请先在「设置」里填写订阅链接';
    if (currentNodes().length === 0) return '还没有节点，请先更新订阅';
    if (currentSettings().useTUN && page.view.helperMismatch) return `${HELPER_MISMATCH}，连接时会提示授权`;
    if (currentSettings().useTUN && page.view.helperStopped) return HELPER_SILENT;
    if (currentSettings().useTUN && !page.view.elevated) return 'TUN 模式需要先安装网络组件，首次连接时会提示授权';
    return '点击圆形按钮开始连接';
  }

  function updatePower() {
    const status = page.view ? page.view.status : '';
    const connecting = status === 'connecting' || page.pendingAction === 'connect';
    const button = $('powerButton');
    button.classList.toggle('connected', status === 'connected');
    button.classList.toggle('connecting', connecting);
    button.classList.toggle('is-busy', connecting);
    $('hero').classList.toggle('connecting', connecting);
    button.setAttribute('aria-label', status === 'connected' ? '断开连接' : '连接');
    const hint = powerHint(status, connecting);
    const warned = status === 'connected' && !!text(page.view && page.view.connectionHint);
    $('powerHint').textContent = hint;
    $('powerHint').classList.toggle('warn', warned);
    $('powerHint').title = warned ? hint : '';
    // The terminal's proxy command points at the mixed port, which serves only
    // while connected through the system proxy (TUN mode has none).
    const serving = status === 'connected' && !connecting && page.pendingAction !== 'disconnect';
    $('copyProxyCommand').classList.toggle('hidden', !serving || !!currentSettings().useTUN);
  }

  function renderStatus() {
    updatePower();
    const status = page.view ? page.view.status : '';
    let line;
    if (page.pendingAction === 'disconnect') line = '正在断开…';
    else if (page.pendingAction === 'connect' && status !== 'connecting') line = text(page.view && page.view.progress) || '连接中…';
    else line = STATUS_TEXT[status] || '未连接';
    $('statusText').textContent = line;
  }

  // The control that has the focus is left as it is, so that a view arriving
  // while the user types, or works a switch or the interval list, never overwrites
  // what the user is doing there.
  function hasFocus(el) {
    return document.activeElement === el;
  }

  function setChecked(id, value) {
    const el = $(id);
    if (hasFocus(el)) return;
    el.checked = !!value;
  }

  function setFieldValue(id, value) {
    const el = $(id);
    if (hasFocus(el)) return;
    const v = text(value);
    if (el.value !== v) el.value = v;
  }

  function setUpdateHours(value) {
    const select = $('autoUpdateHours');
    if (hasFocus(select)) return;
    const hours = toNumber(value) > 0 ? String(Math.trunc(toNumber(value))) : '6';
    // A stored interval that the list does not offer still shows as itself.
    if (![...select.options].some((o) => o.value === hours)) {
      const option = document.createElement('option');
      option.value = hours;
      option.textContent = `每 ${hours} 小时`;
      option.dataset.extra = '';
      select.appendChild(option);
    }
    select.value = hours;
  }

  function helperDown(message) {
    return message === HELPER_LOST || message.startsWith(`${HELPER_SILENT}：`);
  }

  // The application keeps a declined uninstall as its error text until it
  // clears the text; the page answers it with a toast only, never the banner.
  const UNINSTALL_DECLINED = '已取消卸载';

  // The banner shows the view's error, else the page's own; every text goes
  // through the friendly mapping. An error of the view keeps the retry of the
  // command that failed; one the page did not see fail (a background refresh,
  // a lost connection) has no retry button: asking for the view again would
  // only show it again.
  function renderError() {
    // The page's own copy of a failure about the helper not answering is over
    // once one answers.
    if (page.view && page.view.elevated && helperDown(page.localError)) page.localError = '';
    const raw = page.view && page.view.error && page.view.error !== UNINSTALL_DECLINED ? page.view.error : '';
    if (!raw) page.settledError = '';
    const viewError = raw ? friendlyError(raw) : '';
    const rerunning = !!page.lastFailure && page.lastFailure.area === page.runningArea && page.lastFailure.message === viewError;
    const message = (viewError !== page.settledError && !rerunning ? viewError : '') || page.localError;
    if (message && message === page.dismissedError) {
      hideBanner();
    } else if (message) {
      if (!page.retryState && page.lastFailure && page.lastFailure.message === message) page.retryState = page.lastFailure.retry;
      if (!page.retryState && message === HELPER_LOST) page.retryState = { fn: restoreProxy, label: RESTORE_PROXY };
      showError(message, page.retryState);
    } else {
      page.retryState = null;
      page.dismissedError = '';
      hideBanner();
    }
  }

  function renderAutoCard() {
    const inUse = autoNodeInUse();
    $('currentRegion').textContent = inUse ? text(inUse.region) || '--' : '自动';
    const name = $('currentNodeName');
    fillSplitName(name, autoChoiceLabel());
    name.title = autoChoiceLabel();
    $('currentNodeAddress').textContent = inUse ? `${text(inUse.server)}:${text(inUse.port)}` : '连接后自动挑选延迟最低的节点';
    const ms = inUse ? latencyOf(currentLatencies(), nodeId(inUse)) : null;
    $('currentLatency').textContent = ms !== null ? formatLatency(ms) : '—';
  }

  function renderNodeCard(node) {
    if (autoSelected()) {
      renderAutoCard();
      return;
    }
    if (!node) {
      $('currentRegion').textContent = '--';
      fillSplitName($('currentNodeName'), '尚未选择节点');
      $('currentNodeName').removeAttribute('title');
      $('currentNodeAddress').textContent = '—';
      $('currentLatency').textContent = '—';
      return;
    }
    const id = nodeId(node);
    const ms = latencyOf(currentLatencies(), id);
    $('currentRegion').textContent = text(node.region) || '--';
    const name = $('currentNodeName');
    fillSplitName(name, node.name);
    name.title = text(node.name); // the whole name, also where the head gives way
    $('currentNodeAddress').textContent = `${text(node.server)}:${text(node.port)}`;
    let latency = '—';
    if (page.failedLatency.has(id)) latency = LATENCY_FAILED;
    else if (ms !== null) latency = formatLatency(ms);
    $('currentLatency').textContent = latency;
  }

  // A helper that answers with another protocol version is installed but
  // outdated, and one that is installed but silent has stopped: each is named
  // as such, never as missing.
  function renderHelper() {
    const elevated = !!page.view.elevated;
    const mismatch = !elevated && !!page.view.helperMismatch;
    const silent = !elevated && !mismatch && !!page.view.helperStopped;
    let hint = '首次使用需安装网络组件';
    let status = '未安装';
    if (elevated) {
      hint = '网络组件已就绪，可接管全部流量';
      status = '已安装并授权';
    } else if (mismatch) {
      hint = HELPER_MISMATCH;
      status = HELPER_MISMATCH;
    } else if (silent) {
      hint = HELPER_SILENT;
      status = HELPER_SILENT;
    }
    $('tunHint').textContent = hint;
    $('helperStatus').textContent = status;
    const install = $('helperInstall');
    const installed = elevated || mismatch || silent;
    const label = installed ? '重新安装' : '安装';
    if (install.dataset.idleText !== undefined) install.dataset.idleText = label;
    else install.textContent = label;
    $('helperUninstall').classList.toggle('hidden', !installed);
  }

  // The application's notice of something it did by itself (connected again
  // once the helper answered): a toast, once per notice.
  function announceNotice() {
    const notice = text(page.view && page.view.notice);
    if (notice && notice !== page.lastNotice) toast(notice);
    page.lastNotice = notice;
  }

  // The status line with its node; returns the node.
  function renderStatusLine() {
    renderStatus();
    const node = selectedNode();
    const label = autoSelected() ? autoChoiceLabel() : node ? text(node.name) : '';
    $('statusNode').textContent = label;
    $('statusNode').title = label;
    $('statusNode').classList.toggle('hidden', !label);
    return node;
  }

  // What a "status" event changes: the status line and power button, the
  // banner, the current node's card, the helper's rows and the traffic card.
  // The node list and the settings stay as they are.
  function renderConnection() {
    if (!page.view) {
      updatePower();
      return;
    }
    renderNodeCard(renderStatusLine());
    // The automatic choice's entry names the node in use, which a status changes.
    if (autoSelected()) renderNodes();
    renderError();
    renderHelper();
    renderTraffic();
  }

  function render() {
    if (!page.view) {
      updatePower();
      return;
    }
    const settings = currentSettings();
    const nodes = currentNodes();

    $('lastUpdated').textContent = formatTime(latestUpdate());
    // What the last refresh left out of the list, and why.
    const skipped = text(page.view.skippedNotice);
    $('skippedNotice').textContent = skipped;
    $('skippedNotice').title = skipped;
    $('skippedNotice').classList.toggle('hidden', !skipped);

    const node = renderStatusLine();
    renderError();

    const empty = nodes.length === 0;
    $('currentNodeCard').classList.toggle('hidden', empty);
    $('modeBlock').classList.toggle('hidden', empty);
    $('trafficCard').classList.toggle('hidden', empty);

    renderNodeCard(node);

    document.querySelectorAll('#modeSegmented [data-mode]').forEach((button) => {
      const active = button.dataset.mode === settings.mode;
      button.classList.toggle('active', active);
      button.setAttribute('aria-pressed', active ? 'true' : 'false');
    });

    setChecked('adBlockToggle', settings.adBlock);
    setChecked('bypassLANToggle', settings.bypassLAN);
    setChecked('insecureToggle', settings.allowInsecure);
    setChecked('utlsToggle', settings.utlsEnabled);
    setChecked('verboseToggle', settings.verboseLog);
    setChecked('tunToggle', settings.useTUN);
    setChecked('autoStartToggle', settings.autoStart);
    setFieldValue('latencyTestURL', settings.latencyTestURL);
    setFieldValue('customProxyRules', settings.customProxyRules);
    setFieldValue('customDirectRules', settings.customDirectRules);
    setUpdateHours(settings.autoUpdateHours);

    renderHelper();
    $('version').textContent = text(page.view.version) || '1.0.0';

    if (!page.advancedInitialized) {
      page.advancedInitialized = true;
      if (text(settings.customProxyRules).trim() || text(settings.customDirectRules).trim()) {
        $('advancedRules').open = true;
      }
    }

    renderRulesSummary();
    renderSubscriptions();
    renderNodes();
    renderTraffic();
    renderUsage();
  }

  // The parts of the line under a subscription's name: its nodes, its last
  // update (or that nothing updates it) and its expiry.
  function subscriptionMeta(sub) {
    const parts = [`${Array.isArray(sub.nodes) ? sub.nodes.length : 0} 个节点`];
    parts.push(sub.handAdded ? '不会被更新覆盖' : formatTime(sub.lastUpdated));
    const date = formatDate(sub.quota && sub.quota.expire);
    if (date) parts.push(`到期 ${date}`);
    return parts;
  }

  function subscriptionRow(sub) {
    const id = escapeAttr(sub.id);
    const title = subscriptionTitle(sub);
    if (page.renamingID === text(sub.id)) {
      return (
        `<li class="sub-row" data-id="${id}"><div class="sub-main">` +
        `<input class="field sub-rename" type="text" maxlength="40" aria-label="「${escapeAttr(title)}」的新名称"` +
        ` value="${escapeAttr(title)}" autocomplete="off" spellcheck="false"></div>` +
        '<button class="text-btn" type="button" data-sub-action="save-name">保存</button>' +
        '<button class="text-btn" type="button" data-sub-action="cancel-name">取消</button></li>'
      );
    }
    const name = escapeAttr(title);
    const refresh = sub.handAdded
      ? ''
      : `<button class="text-btn" type="button" data-sub-action="refresh" aria-label="更新「${name}」">更新</button>`;
    return (
      `<li class="sub-row" data-id="${id}"><div class="sub-main">` +
      `<span class="sub-name" title="${name}">${escapeHTML(title)}</span>` +
      // each part stays on one line; the line breaks between them
      `<span class="sub-meta">${subscriptionMeta(sub)
        .map((part) => `<span class="meta-part">${escapeHTML(part)}</span>`)
        .join(' · ')}</span></div>${refresh}` +
      `<button class="text-btn" type="button" data-sub-action="rename" aria-label="重命名「${name}」">重命名</button>` +
      `<button class="text-btn danger" type="button" data-sub-action="remove" aria-label="删除「${name}」">删除</button></li>`
    );
  }

  // The settings' list of subscriptions. A name being typed is not redrawn
  // under the user's hands; otherwise the focus moves to the same control of
  // the row's new copy.
  function renderSubscriptions() {
    const subs = currentSubscriptions();
    $('subscriptionCard').classList.toggle('hidden', subs.length === 0);
    $('refreshAll').classList.toggle('hidden', !subs.some((sub) => !sub.handAdded));
    if (page.renamingID && !findSubscription(page.renamingID)) page.renamingID = '';
    const list = $('subscriptionList');
    const focused = list.contains(document.activeElement) ? document.activeElement : null;
    if (focused && focused.classList.contains('sub-rename')) return;
    const focusRow = focused && focused.closest('.sub-row');
    const focusId = focusRow ? focusRow.dataset.id : null;
    const focusAction = focused ? focused.dataset.subAction : '';
    const html = subs.map(subscriptionRow).join('');
    if (list.dataset.drawn === html) return;
    list.dataset.drawn = html;
    list.innerHTML = html;
    if (focusId !== null) focusSubscription(focusId, focusAction);
  }

  // Focuses a control of subscription `id`'s row: the button of `action`,
  // else the name field, else the row's first button.
  function focusSubscription(id, action) {
    const row = [...$('subscriptionList').querySelectorAll('.sub-row')].find((r) => r.dataset.id === id);
    if (!row) return;
    const target =
      (action && row.querySelector(`[data-sub-action="${action}"]`)) ||
      row.querySelector('.sub-rename') ||
      row.querySelector('button');
    if (target) target.focus({ preventScroll: true });
  }

  function renderRulesSummary() {
    $('rulesSummary').textContent = rulesSummaryText($('customProxyRules').value, $('customDirectRules').value);
  }

  const CHECK_ICON =
    '<svg class="node-check" viewBox="0 0 16 16" aria-hidden="true" focusable="false"><path d="M3.5 8.4 6.6 11.4 12.5 4.8"/></svg>';

  function emptyState(title, body, label, action) {
    return (
      `<div class="empty-state"><p class="empty-title">${escapeHTML(title)}</p>` +
      `<p>${escapeHTML(body)}</p>` +
      `<button type="button" class="text-btn" data-action="${escapeAttr(action)}">${escapeHTML(label)}</button></div>`
    );
  }

  // ---------------------------------------------------------------------------
  // The node list
  //
  // The list is a flat array of rows (listRows), each of a kind in ROW_KINDS:
  // a subscription's header, a node, or a kind added with addGroupTopRow.
  // Only the rows in and near the page area's view are in the document: each
  // kind has a fixed height, so a row's place is the sum of the heights before
  // it and the list's own height stands for all of them. A list of tens of
  // thousands of nodes costs an array, not an element per node.

  const ROW_GAP = 6;
  // Rows drawn beyond each edge of the view: scrolling shows no blank, and
  // Tab always finds the next row in the document.
  const ROWS_BEYOND_VIEW = 10;
  // The elements a row's keyboard place is kept by, in the row's order.
  const FOCUSABLE = 'button, input, select, a[href], [tabindex]:not([tabindex="-1"])';

  // Each kind: its height in px (the gap comes on top), draw(row, context) ->
  // the row's markup, activate(row, element) for a click on it or Enter /
  // Space (element: the drawn row's slot).
  // context: { selectedID, latencies }.
  const ROW_KINDS = {
    header: { height: 40, draw: groupHeader, activate: (row) => toggleGroup(row.group.id) },
    // the node the drawn row names: a view may have changed the list since
    node: { height: 56, draw: (row, c) => nodeRow(row.node, c), activate: (row, el) => selectNode(el.querySelector('.node-row').dataset.id) },
  };
  const topRowKinds = [];

  // Adds a kind of row drawn at the top of each subscription's group (under
  // its header; at the very top when there is one subscription), e.g. an
  // automatic choice among the group's nodes.
  //   name:     the kind's name ("auto"); rows get the key `${name}:${group.id}`
  //   height:   its fixed height in px (the rows around it keep their places)
  //   rowsFor(group, query) -> [] or [{ ...fields }]: the rows of this kind for
  //             the group ({ id, name, nodes }) while the search text is `query`
  //   draw(row, context) -> markup: one element; `row.group` is the group,
  //             context is { selectedID, latencies }; escape what it shows
  //   activate(row, element): a click on the row, or Enter / Space on one of
  //             its controls; `element` is the slot the row is drawn in
  // The list is drawn anew at once.
  function addGroupTopRow({ name, height, rowsFor, draw, activate }) {
    ROW_KINDS[name] = { height, draw, activate };
    topRowKinds.push({ name, rowsFor });
    if (page.view) renderNodes();
  }

  function groupTopRows(group, query) {
    const rows = [];
    for (const k of topRowKinds) {
      for (const r of k.rowsFor(group, query) || []) rows.push({ ...r, kind: k.name, key: `${k.name}:${group.id}`, group });
    }
    return rows;
  }

  // The subscriptions with their nodes, as the list groups them, each
  // named as the settings name it.
  function currentGroups() {
    return currentSubscriptions()
      .filter((sub) => sub && typeof sub === 'object')
      .map((sub) => ({ id: text(sub.id), name: subscriptionTitle(sub), nodes: Array.isArray(sub.nodes) ? sub.nodes : [] }));
  }

  const CHEVRON_ICON =
    '<svg class="group-chevron" viewBox="0 0 16 16" aria-hidden="true" focusable="false"><path d="M5 6.5 8 9.5 11 6.5"/></svg>';

  function groupHeader(row) {
    const name = row.group.name;
    const total = row.group.nodes.length;
    const count = row.searching ? `${row.count} / ${total} 个节点` : `${total} 个节点`;
    return (
      `<button type="button" class="group-header${row.folded ? ' folded' : ''}" aria-expanded="${row.folded ? 'false' : 'true'}"` +
      ` title="${escapeAttr(name)}">${CHEVRON_ICON}` +
      `<span class="group-name">${escapeHTML(name)}</span><span class="group-count">${escapeHTML(count)}</span></button>`
    );
  }

  function toggleGroup(id) {
    if (page.collapsedGroups.has(id)) page.collapsedGroups.delete(id);
    else page.collapsedGroups.add(id);
    renderNodes();
  }

  function nodeName(name) {
    const [head, tail] = nameParts(name);
    return (
      `<span class="node-name split-name" title="${escapeAttr(name)}"><span class="name-head">${escapeHTML(head)}</span>` +
      (tail ? `<span class="name-tail">${escapeHTML(tail)}</span>` : '') +
      `</span>`
    );
  }

  function nodeRow(node, { selectedID, latencies }) {
    const id = nodeId(node);
    const selected = id === selectedID;
    const ms = latencyOf(latencies, id);
    const failed = page.failedLatency.has(id) || latencyFailureOf(id) !== '';
    const style = failed ? 'bad' : latencyClass(ms);
    let pill = '测速';
    if (failed) pill = LATENCY_FAILED;
    else if (ms !== null) pill = formatLatency(ms);
    const name = text(node.name);
    const meta = [`${text(node.server)}:${text(node.port)}`, protocolLabel(node.protocolType)];
    const transport = text(node.transport);
    if (transport && transport !== 'tcp') meta.push(transport.toUpperCase());
    const metaText = meta.filter((s) => s !== '').join(' · ');
    // The whole name for assistive technology too: the drawn one may be cut.
    const label = `${name}，${metaText}`;
    return (
      `<div class="node-row${selected ? ' selected' : ''}" data-id="${escapeAttr(id)}">` +
      `<button type="button" class="node-select" aria-pressed="${selected ? 'true' : 'false'}" aria-label="${escapeAttr(label)}">` +
      `<span class="badge">${escapeHTML(text(node.region) || '--')}</span>` +
      `<span class="node-main">${nodeName(name)}` +
      `<span class="node-meta">${escapeHTML(metaText)}</span></span>` +
      (selected ? CHECK_ICON : '') +
      `</button>` +
      `<button type="button" class="latency-pill${style ? ` ${style}` : ''}" data-latency="${escapeAttr(id)}" title="点击测速"` +
      ` aria-label="${escapeAttr(`${name}：${ms === null && !failed ? '未测速' : pill}，点击测速`)}">${escapeHTML(pill)}</button>` +
      `</div>`
    );
  }

  // The entry of a subscription's automatic choice at the top of its group:
  // selecting it is selecting the choice's value, as a node's row selects its
  // node. Drawn like a node's row, without a latency button.
  const AUTO_ROW_HEIGHT = 56;

  function autoRowsFor(group, query) {
    const id = autoSelectIDFor(group.id);
    // a search looks for nodes only
    if (!id || group.nodes.length === 0 || text(query).trim() !== '') return [];
    return [{ id, count: group.nodes.length }];
  }

  function autoRow(row, { selectedID }) {
    const selected = row.id === selectedID;
    const inUse = selected ? autoNodeInUse() : null;
    const meta = inUse ? `正在使用 ${text(inUse.name)}` : `从 ${row.count} 个节点中挑选延迟最低的`;
    const name = selected ? autoChoiceLabel() : AUTO_NAME;
    return (
      `<div class="node-row auto-row${selected ? ' selected' : ''}" data-id="${escapeAttr(row.id)}">` +
      `<button type="button" class="node-select" aria-pressed="${selected ? 'true' : 'false'}"` +
      ` aria-label="${escapeAttr(`${name}，${meta}`)}">` +
      `<span class="badge auto-badge">自动</span>` +
      `<span class="node-main"><span class="node-name" title="${escapeAttr(name)}">${escapeHTML(name)}</span>` +
      `<span class="node-meta" title="${escapeAttr(meta)}">${escapeHTML(meta)}</span></span>` +
      (selected ? CHECK_ICON : '') +
      `</button>` +
      `</div>`
    );
  }

  // Builds the rows anew (a view, a search, an order, a fold) and draws the
  // window of them (drawNodeWindow).
  function renderNodes() {
    const groups = currentGroups();
    const searching = page.nodeQuery.trim() !== '';
    const { rows, shown, total } = listRows(groups, {
      query: page.nodeQuery,
      sort: page.nodeSort,
      latencies: currentLatencies(),
      collapsed: page.collapsedGroups,
      topRows: topRowKinds.length ? groupTopRows : null,
    });
    $('nodeSearchClear').classList.toggle('hidden', !searching);
    $('nodeCount').textContent = searching ? `${shown} / ${total} 个节点` : `${total} 个节点`;
    prepareSearch(groups);

    page.rows = rows;
    page.rowTops = rowTops(rows);
    page.rowWindow = null;
    const listEl = $('nodeList');
    if (total === 0 || (searching && shown === 0)) {
      page.rows = [];
      listEl.style.height = '';
      listEl.classList.remove('windowed');
      listEl.innerHTML =
        total !== 0
          ? emptyState('没有匹配的节点', '换个关键词试试，或清空搜索查看全部节点。', '清空搜索', 'clear-search')
          : hasSubscriptionLink()
            ? emptyState('还没有节点', '点击下方按钮更新订阅，下载最新的节点列表。', '更新订阅', 'refresh')
            : emptyState('还没有节点', '先填写订阅链接，云梭会自动下载可用节点。', '去填写订阅', 'settings');
      return;
    }
    listEl.classList.add('windowed');
    listEl.style.height = `${Math.max(0, page.rowTops[rows.length] - ROW_GAP)}px`;
    drawNodeWindow();
  }

  // Once a view brings other nodes, their search text is made in slices
  // between frames, so that the first key of a search in a long list only
  // compares (made at the first key, 89,241 nodes cost it more than a frame).
  const SEARCH_PREP_SLICE = 4000;
  let searchPrep = { lists: [], timer: null };

  function prepareSearch(groups) {
    const lists = groups.map((g) => g.nodes);
    const same = lists.length === searchPrep.lists.length && lists.every((l, i) => l === searchPrep.lists[i]);
    if (same) return;
    if (searchPrep.timer) clearTimeout(searchPrep.timer);
    const nodes = lists.flat().filter((n) => n && typeof n === 'object');
    let i = 0;
    const step = () => {
      for (const end = Math.min(nodes.length, i + SEARCH_PREP_SLICE); i < end; i++) haystackOf(nodes[i]);
      searchPrep.timer = i < nodes.length ? setTimeout(step, 0) : null;
    };
    searchPrep = { lists, timer: setTimeout(step, 0) };
  }

  // tops[i]: where row i starts; tops[rows.length]: the end of the last gap.
  function rowTops(rows) {
    const tops = new Float64Array(rows.length + 1);
    for (let i = 0; i < rows.length; i++) tops[i + 1] = tops[i] + ROW_KINDS[rows[i].kind].height + ROW_GAP;
    return tops;
  }

  // The index of the row at `y` px from the list's top.
  function rowAt(y) {
    const tops = page.rowTops;
    let lo = 0;
    let hi = page.rows.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (tops[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return Math.max(0, lo);
  }

  function listShown() {
    return $('page-nodes').classList.contains('active') && page.rows.length > 0;
  }

  // Where the list's top is in the page area's scrolled content.
  function listOffset() {
    const area = $('pageArea');
    return $('nodeList').getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
  }

  // The row element that holds the focus, and which of its controls has it.
  function focusedPlace(listEl) {
    const active = document.activeElement;
    if (!active || !listEl.contains(active)) return null;
    const el = active.closest('.list-slot');
    if (!el) return null;
    return { index: Number(el.dataset.row), key: el.dataset.key, control: [...el.querySelectorAll(FOCUSABLE)].indexOf(active) };
  }

  // The rows to draw: those in and near the view, and the focused one
  // wherever it is (the keyboard keeps its place). A hidden list (another
  // tab) is drawn from its top, where switchPage shows it.
  function windowOf(listEl) {
    const area = $('pageArea');
    const rows = page.rows;
    const from = listShown() ? area.scrollTop - listOffset() : 0;
    const first = Math.max(0, rowAt(from) - ROWS_BEYOND_VIEW);
    const last = Math.min(rows.length, rowAt(from + area.clientHeight) + 1 + ROWS_BEYOND_VIEW);
    const place = focusedPlace(listEl);
    // After a rebuild the focused row may sit elsewhere: found by its key.
    let focus = -1;
    if (place) {
      focus = rows[place.index] && rows[place.index].key === place.key ? place.index : rows.findIndex((r) => r.key === place.key);
    }
    const indices = [];
    if (focus >= 0 && focus < first) indices.push(focus);
    for (let i = first; i < last; i++) indices.push(i);
    if (focus >= last) indices.push(focus);
    return { first, last, focus, indices, place };
  }

  // Draws the window of rows. After a scroll the rows still in it stay as
  // they are (a pointer or the focus on one is not disturbed) and only the
  // new ones are made; after a rebuild (renderNodes) all are drawn anew and
  // the focused control gets the focus back.
  function drawNodeWindow() {
    if (page.rows.length === 0) return;
    const listEl = $('nodeList');
    const w = windowOf(listEl);
    const known = page.rowWindow;
    if (known && known.first === w.first && known.last === w.last && known.focus === w.focus) return;
    page.rowWindow = { first: w.first, last: w.last, focus: w.focus };
    const context = { selectedID: currentSettings().selectedNodeID, latencies: currentLatencies() };
    if (!known) {
      listEl.innerHTML = w.indices.map((i) => slot(i, page.rows[i], context)).join('');
      for (const el of listEl.children) placeSlot(el);
      if (w.place && w.focus >= 0) {
        const el = listEl.querySelector(`.list-slot[data-row="${w.focus}"]`);
        const controls = el ? el.querySelectorAll(FOCUSABLE) : [];
        const target = controls[w.place.control] || controls[0];
        if (target) target.focus({ preventScroll: true });
      }
      return;
    }
    const wanted = new Set(w.indices);
    const kept = new Map();
    for (const el of [...listEl.children]) {
      const i = Number(el.dataset.row);
      if (wanted.has(i)) kept.set(i, el);
      else el.remove();
    }
    let before = null;
    for (const i of w.indices) {
      let el = kept.get(i);
      if (!el) {
        const t = document.createElement('template');
        t.innerHTML = slot(i, page.rows[i], context);
        el = t.content.firstElementChild;
        placeSlot(el);
        listEl.insertBefore(el, before ? before.nextSibling : listEl.firstChild);
      }
      before = el;
    }
  }

  function slot(index, row, context) {
    return (
      `<div class="list-slot list-${escapeAttr(row.kind)}" data-row="${index}" data-key="${escapeAttr(row.key)}">` +
      `${ROW_KINDS[row.kind].draw(row, context)}</div>`
    );
  }

  // A slot's place and height, set through the style object: the page's
  // security policy allows no style attributes in markup.
  function placeSlot(el) {
    const i = Number(el.dataset.row);
    el.style.top = `${page.rowTops[i]}px`;
    el.style.height = `${ROW_KINDS[page.rows[i].kind].height}px`;
  }

  // Moves the focus to the first control of row `index` (Arrow keys), drawing
  // it first when it is out of the window.
  function focusRow(index) {
    if (index < 0 || index >= page.rows.length) return;
    const area = $('pageArea');
    const top = listOffset() + page.rowTops[index];
    const bottom = top + ROW_KINDS[page.rows[index].kind].height;
    if (top < area.scrollTop) area.scrollTop = top;
    else if (bottom > area.scrollTop + area.clientHeight) area.scrollTop = bottom - area.clientHeight;
    drawNodeWindow();
    const el = $('nodeList').querySelector(`.list-slot[data-row="${index}"]`);
    const target = el && el.querySelector(FOCUSABLE);
    if (target) target.focus({ preventScroll: true });
  }

  // Scrolling, or a window that grows, draws the rows that come into view,
  // once a frame.
  function watchNodeScroll() {
    let queued = false;
    const queue = () => {
      if (queued || !listShown()) return;
      queued = true;
      requestAnimationFrame(() => {
        queued = false;
        drawNodeWindow();
      });
    };
    $('pageArea').addEventListener('scroll', queue, { passive: true });
    global.addEventListener('resize', queue);
  }

  // Writes `value` only when it differs from what is shown: assigning even the
  // same text replaces the text node, which costs a style, layout and paint
  // pass of the web view. The traffic figures arrive every second and mostly
  // stay the same.
  function setText(id, value) {
    const el = $(id);
    if (el.textContent !== value) el.textContent = value;
  }

  // Nobody sees a hidden page: it draws nothing, and shows the figures it
  // holds as soon as it is seen again (see the visibility listener).
  function renderTraffic() {
    if (document.hidden) return;
    const source =
      page.view && page.view.status === 'connected' && page.liveTraffic ? page.liveTraffic : page.view.traffic || {};
    setText('downRate', formatRate(source.downRate));
    setText('upRate', formatRate(source.upRate));
    setText('sessionTraffic', formatBytes(toNumber(source.totalUp) + toNumber(source.totalDown)));
    renderChart();
  }

  // A live sample of the running connection joins the chart's minute.
  function recordRates(sample) {
    if (!page.view || page.view.status !== 'connected') return;
    page.rateHistory.push({ down: toNumber(sample.downRate), up: toNumber(sample.upRate) });
    if (page.rateHistory.length > CHART_SLOTS) page.rateHistory.splice(0, page.rateHistory.length - CHART_SLOTS);
  }

  function peakOf(values) {
    return values.reduce((a, b) => (b > a ? b : a), 0);
  }

  // The chart of the last minute's rates, while connected. It is drawn only
  // when it can be seen (home page, page visible) and only when a line would
  // change: a steady or idle connection costs no drawing.
  function renderChart() {
    const connected = !!page.view && page.view.status === 'connected';
    if (!connected) page.rateHistory = [];
    const chart = $('trafficChart');
    chart.classList.toggle('hidden', !connected);
    $('trafficCard').classList.toggle('charting', connected);
    if (!connected) {
      page.chartShown = '';
      return;
    }
    if (document.hidden || !$('page-home').classList.contains('active')) return;
    const downs = page.rateHistory.map((r) => r.down);
    const ups = page.rateHistory.map((r) => r.up);
    const top = Math.max(1024, peakOf(downs), peakOf(ups)) * 1.1;
    const down = chartPoints(downs, CHART_SLOTS, CHART_WIDTH, CHART_HEIGHT, top);
    const up = chartPoints(ups, CHART_SLOTS, CHART_WIDTH, CHART_HEIGHT, top);
    const summary =
      peakOf(downs) || peakOf(ups)
        ? `最近一分钟：下载最高 ${formatRate(peakOf(downs))}，上传最高 ${formatRate(peakOf(ups))}`
        : '最近一分钟没有流量';
    const key = `${down}|${up}|${summary}`;
    if (key === page.chartShown) return;
    page.chartShown = key;
    $('chartDown').setAttribute('points', down);
    $('chartUp').setAttribute('points', up);
    chart.setAttribute('aria-label', summary);
    chart.title = summary;
  }

  // The quota and expiry of the subscription of the node a connect uses.
  function renderUsage() {
    const selected = text(currentSettings().selectedNodeID);
    const node = selectedNode();
    const sub = selected.startsWith(AUTO_PREFIX)
      ? findSubscription(selected.slice(AUTO_PREFIX.length))
      : node && subscriptionOfNode(nodeId(node));
    const traffic = (sub && sub.quota) || {};
    const used = toNumber(traffic.upload) + toNumber(traffic.download);
    const total = toNumber(traffic.total);
    const expire = parseTime(traffic.expire);
    const row = $('usageRow');
    if (currentNodes().length === 0 || (!total && !used && !expire)) {
      row.classList.add('hidden');
      return;
    }
    row.classList.remove('hidden');
    $('usageText').textContent = total > 0 ? `套餐已用 ${formatBytes(used)} / ${formatBytes(total)}` : `套餐已用 ${formatBytes(used)}`;
    const date = formatDate(traffic.expire);
    $('usageExpire').textContent = date ? `到期 ${date}` : '';
    const percent = total > 0 ? Math.min(100, Math.max(0, Math.round((used / total) * 100))) : 0;
    $('usageFill').style.width = `${percent}%`;
  }

  // ---------------------------------------------------------------------------
  // Pages

  function switchPage(name) {
    document.querySelectorAll('.page').forEach((page) => {
      page.classList.toggle('active', page.id === `page-${name}`);
    });
    document.querySelectorAll('.tab').forEach((tab) => {
      const active = tab.dataset.page === name;
      tab.classList.toggle('active', active);
      if (active) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    });
    $('pageArea').scrollTop = 0;
    if (name === 'home') renderChart();
    // The list was drawn from its top while hidden: only a change of the
    // window (a resize meanwhile) draws rows now.
    if (name === 'nodes') drawNodeWindow();
  }

  function prefersReducedMotion() {
    return !!(global.matchMedia && global.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function goToSubscription() {
    switchPage('settings');
    const field = $('subscriptionURL');
    field.focus();
    field.scrollIntoView({ behavior: prefersReducedMotion() ? 'auto' : 'smooth', block: 'center' });
  }

  // ---------------------------------------------------------------------------
  // Commands

  const BUSY_NOTICE = '正在处理，请稍候…';

  // Runs one command of the user's, the same way for every command: its area's
  // old failure goes from the banner, the button shows the work, and after the
  // call the page asks for the whole view again. A failure shows in the banner
  // with the command's retry, over a view brought back in line. Resolves to
  // true when the command and the refresh after it succeeded.
  //
  //   area        the kind of command; its success answers that area's failure
  //   exclusive   one of the commands that may not overlap (page.busy): one
  //               asked for meanwhile does nothing; the page is drawn again
  //               when it ends
  //   pending     page.pendingAction while it runs (the power button's command)
  //   keepBanner  the banner stays as it is while the command runs
  //   button, busyText   the button that shows the work, and its text meanwhile
  //   run         the work: the application's call; rejects when it failed
  //   onSuccess   after the command succeeded (its events have been drawn)
  //   retry, retryLabel  the banner's retry after a failure
  //   onFailure   replaces the banner and retry with the command's own
  //               answer to a failure (it gets the friendly text)
  async function runCommand(c) {
    if (c.exclusive) {
      if (page.busy) return false;
      page.busy = true;
      page.pendingAction = c.pending || null;
    }
    if (!c.keepBanner) beginAction(c.area);
    setTextBusy(c.button, true, c.busyText);
    try {
      // The command's changes have come as events before its answer.
      await c.run();
      settle(c.area);
      renderError();
      if (c.onSuccess) c.onSuccess();
      return true;
    } catch (err) {
      const message = friendlyError(err);
      if (c.onFailure) {
        await c.onFailure(message);
      } else {
        page.localError = message;
        fail(message, c.retry, c.retryLabel, c.area);
      }
      return false;
    } finally {
      setTextBusy(c.button, false);
      if (c.exclusive) {
        page.busy = false;
        page.pendingAction = null;
        render();
      }
    }
  }

  // What the application answers when the user cancelled a download.
  const REFRESH_CANCELED = '已取消更新订阅';

  // Downloads subscriptions through `call` (RefreshSubscription of one,
  // RefreshAllSubscriptions, or AddSubscription with a new link, which is
  // added only when it yields nodes), with `button` showing the work. The
  // download can be cancelled while it runs.
  async function downloadSubscription({ call, retry, onFailure, onSuccess, button, busyText }) {
    const cancel = $('cancelRefresh');
    return runCommand({
      area: 'subscription',
      exclusive: true,
      button: button || $('refreshAll'),
      busyText: busyText || '更新中…',
      run: async () => {
        cancel.classList.remove('hidden');
        cancel.disabled = false;
        toast(currentNodes().length === 0 ? '正在下载节点，请稍候…' : '正在更新订阅…');
        try {
          await call();
        } finally {
          cancel.classList.add('hidden');
        }
        // Marks of nodes that left the list go; the others' stay, as the
        // application keeps their figures.
        const listed = new Set(currentNodes().map(nodeId));
        for (const id of [...page.failedLatency]) if (!listed.has(id)) page.failedLatency.delete(id);
      },
      onSuccess: onSuccess || (() => toast(`订阅已更新，共 ${currentNodes().length} 个节点`)),
      onFailure: (message) => {
        if (message === REFRESH_CANCELED) {
          toast('已取消更新，订阅保持不变');
        } else {
          fail(message, retry, '重新更新', 'subscription');
          if (onFailure) onFailure(message);
        }
      },
    });
  }

  function cancelRefresh() {
    const cancel = $('cancelRefresh');
    cancel.disabled = true;
    callApp('CancelRefresh').catch(() => {});
  }

  async function refreshSubscription() {
    if (!page.view) {
      toast('正在启动，请稍候…');
      return;
    }
    if (page.busy) {
      toast(BUSY_NOTICE);
      return;
    }
    if (!hasSubscriptionLink()) {
      goToSubscription();
      fail('请先填写订阅链接，然后再更新节点。', refreshSubscription, '重新检查', 'subscription');
      return;
    }
    await downloadSubscription({ call: () => callApp('RefreshAllSubscriptions'), retry: refreshSubscription });
  }

  async function refreshOne(id) {
    if (page.busy) {
      toast(BUSY_NOTICE);
      return;
    }
    const sub = findSubscription(id);
    if (!sub) return;
    const row = [...$('subscriptionList').querySelectorAll('.sub-row')].find((r) => r.dataset.id === id);
    await downloadSubscription({
      call: () => callApp('RefreshSubscription', id),
      retry: () => refreshOne(id),
      button: row ? row.querySelector('[data-sub-action="refresh"]') : null,
      busyText: '…',
      onSuccess: () => {
        const now = findSubscription(id);
        toast(`「${subscriptionTitle(now || sub)}」已更新，共 ${now && Array.isArray(now.nodes) ? now.nodes.length : 0} 个节点`);
        focusSubscription(id, 'refresh');
      },
    });
  }

  function startRename(id) {
    page.renamingID = id;
    renderSubscriptions();
    const row = [...$('subscriptionList').querySelectorAll('.sub-row')].find((r) => r.dataset.id === id);
    const field = row && row.querySelector('.sub-rename');
    if (field) {
      field.focus();
      field.select();
    }
  }

  function endRename(id) {
    page.renamingID = '';
    // The field had the focus: the redraw must not keep the old row.
    if (document.activeElement) document.activeElement.blur();
    renderSubscriptions();
    focusSubscription(id, 'rename');
  }

  async function saveName(id, value) {
    await runCommand({
      area: 'subscription',
      run: () => callApp('RenameSubscription', id, text(value).trim()),
      onSuccess: () => {
        endRename(id);
        toast('名称已保存');
      },
      retry: () => saveName(id, value),
    });
  }

  // Asks first when the connection runs through one of its nodes: removing
  // it disconnects.
  async function removeSubscription(id) {
    if (page.busy) {
      toast(BUSY_NOTICE);
      return;
    }
    const sub = findSubscription(id);
    if (!sub) return;
    const title = subscriptionTitle(sub);
    const status = page.view ? page.view.status : '';
    const usedID = text(page.view && page.view.nodeID) || (selectedNode() ? nodeId(selectedNode()) : '');
    const inUse =
      (status === 'connected' || status === 'connecting') &&
      (subscriptionOfNode(usedID) === sub || usedID === AUTO_PREFIX + text(sub.id));
    if (inUse && !global.confirm(`正在使用「${title}」里的节点，删除后连接会断开。确定删除这个订阅吗？`)) return;
    await runCommand({
      area: 'subscription',
      exclusive: true,
      run: () => callApp('RemoveSubscription', id),
      onSuccess: () => {
        toast(inUse ? `已删除「${title}」，连接已断开` : `已删除「${title}」`);
        const first = $('subscriptionList').querySelector('button');
        (first || $('subscriptionURL')).focus({ preventScroll: true });
      },
      retry: () => removeSubscription(id),
    });
  }

  async function addNodes() {
    const field = $('addNodesField');
    const value = field.value;
    if (!value.trim()) {
      showFieldError('addNodesError', '请先粘贴节点的分享链接');
      field.focus();
      return;
    }
    hideFieldError('addNodesError');
    let added = 0;
    await runCommand({
      area: 'subscription',
      button: $('addNodes'),
      busyText: '添加中…',
      run: async () => {
        added = await callApp('AddNodes', value);
      },
      onSuccess: () => {
        field.value = '';
        toast(`已添加 ${added} 个节点到「手动添加」`);
      },
      // Shown under the field, where the user can correct the text.
      onFailure: (message) => {
        hideToast();
        showFieldError('addNodesError', message);
        field.focus();
      },
    });
  }

  function onSubscriptionListClick(event) {
    const button = event.target instanceof Element ? event.target.closest('[data-sub-action]') : null;
    if (!button) return;
    const row = button.closest('.sub-row');
    const id = row.dataset.id;
    const action = button.dataset.subAction;
    if (action === 'refresh') refreshOne(id);
    else if (action === 'rename') startRename(id);
    else if (action === 'cancel-name') endRename(id);
    else if (action === 'save-name') saveName(id, row.querySelector('.sub-rename').value);
    else if (action === 'remove') removeSubscription(id);
  }

  // In a name field: Enter saves, Escape keeps the old name.
  function onSubscriptionListKey(event) {
    const field = event.target instanceof Element ? event.target.closest('.sub-rename') : null;
    if (!field || event.isComposing) return;
    const id = field.closest('.sub-row').dataset.id;
    if (event.key === 'Enter') {
      event.preventDefault();
      saveName(id, field.value);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      endRename(id);
    }
  }

  async function toggleConnection() {
    if (!page.view) {
      toast('正在启动，请稍候…');
      return;
    }
    if (page.busy) {
      toast(BUSY_NOTICE);
      return;
    }
    const disconnecting = page.view.status === 'connected' || page.view.status === 'connecting';
    if (!disconnecting) {
      if (currentNodes().length === 0 && !hasSubscriptionLink()) {
        goToSubscription();
        fail('请先在「设置」里填写订阅链接。', refreshSubscription, '重新检查', 'subscription');
        return;
      }
      if (currentNodes().length === 0) {
        // The refresh's own toast is what the user sees.
        await refreshSubscription();
        return;
      }
    }
    await runCommand({
      area: 'connection',
      exclusive: true,
      pending: disconnecting ? 'disconnect' : 'connect',
      run: async () => {
        renderStatus();
        if (disconnecting) {
          await callApp('Disconnect');
        } else {
          toast('正在连接…');
          await callApp('Connect');
        }
      },
      onSuccess: () => {
        if (page.view.status === 'connected') toast('已连接，可以开始上网了');
        else if (page.view.status === 'disconnected') toast('已断开连接');
      },
      retry: toggleConnection,
      retryLabel: disconnecting ? '重试断开' : '重试连接',
    });
  }

  // Puts the export line for http_proxy, https_proxy and all_proxy on the
  // clipboard (the application builds it for the mixed port).
  async function copyProxyCommand() {
    await runCommand({
      area: 'clipboard',
      keepBanner: true,
      button: $('copyProxyCommand'),
      run: () => callApp('CopyProxyCommand'),
      onSuccess: () => toast('已复制终端代理命令，粘贴到终端运行即可'),
      retry: copyProxyCommand,
    });
  }

  async function setMode(mode) {
    if (!page.view) return;
    if (mode === currentSettings().mode) {
      toast(`当前已经是${modeName(mode)}模式`);
      return;
    }
    await runCommand({
      area: 'settings',
      run: () => callApp('SetMode', mode),
      onSuccess: () => toast(`已切换为${modeName(mode)}`),
      retry: () => setMode(mode),
    });
  }

  async function selectNode(id) {
    if (!page.view) return;
    if (id === currentSettings().selectedNodeID) {
      toast('这已经是当前节点');
      return;
    }
    const wasConnected = page.view.status === 'connected';
    await runCommand({
      area: 'settings',
      run: () => {
        if (wasConnected) {
          const node = currentNodes().find((n) => nodeId(n) === id);
          const name = autoSelectIDs().includes(id) ? AUTO_NAME : node ? text(node.name) : '节点';
          toast(`正在切换到「${name}」…`);
        }
        return callApp('SelectNode', id);
      },
      onSuccess: () => {
        if (wasConnected && page.view.status === 'connected') toast('节点已切换');
      },
      retry: () => selectNode(id),
    });
  }

  async function testAll() {
    if (!page.view) return;
    if (currentNodes().length === 0) {
      toast('还没有节点可测速');
      return;
    }
    // A test of all nodes leaves the banner alone: it changes nothing a
    // failure shown there was about.
    await runCommand({
      area: 'latency',
      keepBanner: true,
      button: $('testAll'),
      busyText: '测速中…',
      run: () => {
        toast('正在测速，节点较多时需要稍等…');
        return callApp('TestAllLatency');
      },
      onSuccess: () => {
        // Every node was measured: one without a value did not answer.
        page.failedLatency.clear();
        const latencies = currentLatencies();
        for (const n of currentNodes()) {
          if (latencyOf(latencies, nodeId(n)) === null) page.failedLatency.add(nodeId(n));
        }
        renderNodes();
        toast('测速完成');
      },
      onFailure: (message) => fail(message, testAll, '', 'latency'),
    });
  }

  // A failed test of one node is the node's answer, not the page's failure:
  // the pill says so, and a toast.
  async function testLatency(id, button) {
    await runCommand({
      area: 'latency',
      keepBanner: true,
      button,
      busyText: '测速中',
      run: async () => {
        await callApp('TestLatency', id);
        page.failedLatency.delete(id);
      },
      onFailure: () => {
        page.failedLatency.add(id);
        toast('测速失败，这个节点可能暂时不可用');
        renderNodes();
      },
    });
  }

  async function updateSettings(patch, announcement) {
    if (!page.view) return;
    const connected = page.view.status === 'connected';
    const keys = Object.keys(patch);
    const reconnects = keys.some((k) => RECONNECT_KEYS.includes(k));
    if (connected && reconnects) toast('正在应用设置…');
    await runCommand({
      area: 'settings',
      run: () => callApp('UpdateSettings', patch),
      onSuccess: () => {
        if (connected && !reconnects && keys.some((k) => NEXT_CONNECTION_KEYS.includes(k))) {
          // The running core keeps what it was started with.
          toast(announcement ? `${announcement}，下次连接时生效` : '已保存，下次连接时生效');
        } else if (announcement) {
          toast(announcement);
        }
      },
      retry: () => updateSettings(patch, announcement),
    });
  }

  function hideRuleErrors() {
    for (const [id] of RULE_FIELDS) {
      hideFieldError(`${id}Error`);
      $(id).removeAttribute('aria-invalid');
    }
  }

  // The application checks every line as the core will read it; a line it
  // refuses is named under its field, and nothing was saved or restarted.
  async function saveRules() {
    const customProxyRules = $('customProxyRules').value;
    const customDirectRules = $('customDirectRules').value;
    hideRuleErrors();
    const connected = !!page.view && page.view.status === 'connected';
    await runCommand({
      area: 'settings',
      button: $('saveRules'),
      busyText: '保存中…',
      run: () => {
        if (connected) toast('正在应用设置…');
        return callApp('UpdateSettings', { customProxyRules, customDirectRules });
      },
      onSuccess: () => {
        renderRulesSummary();
        toast('自定义规则已保存');
      },
      onFailure: (message) => {
        const where = ruleFieldError(message);
        if (!where) {
          fail(message, saveRules, '', 'settings');
          return;
        }
        hideToast();
        const [id, rest] = where;
        showFieldError(`${id}Error`, rest);
        $(id).setAttribute('aria-invalid', 'true');
        $(id).focus();
      },
    });
  }

  // The error line under a field (subscriptionError, latencyTestError).
  function showFieldError(id, message) {
    const el = $(id);
    el.textContent = message;
    el.classList.remove('hidden');
  }

  function hideFieldError(id) {
    $(id).classList.add('hidden');
  }

  async function saveSubscription() {
    const field = $('subscriptionURL');
    const link = field.value.trim();
    if (!link) {
      showFieldError('subscriptionError', '请填写订阅链接');
      field.focus();
      return;
    }
    if (!isHttpLink(link)) {
      showFieldError('subscriptionError', '链接需要以 http:// 或 https:// 开头');
      field.focus();
      return;
    }
    hideFieldError('subscriptionError');
    if (page.busy) {
      toast(BUSY_NOTICE);
      return;
    }
    let id = '';
    await downloadSubscription({
      call: async () => {
        id = text(await callApp('AddSubscription', link));
      },
      retry: saveSubscription,
      button: $('saveSubscription'),
      busyText: '添加中…',
      onSuccess: () => {
        field.value = '';
        const sub = findSubscription(id);
        const count = sub && Array.isArray(sub.nodes) ? sub.nodes.length : 0;
        toast(sub ? `已添加「${subscriptionTitle(sub)}」，共 ${count} 个节点` : '订阅已添加');
      },
      // The user's text stays in the field to be corrected.
      onFailure: () => field.focus(),
    });
  }

  // The application checks the address (https:// only; empty is the default)
  // and its refusal shows under the field, where the user is typing.
  async function saveLatencyTestURL() {
    const field = $('latencyTestURL');
    const latencyTestURL = field.value.trim();
    hideFieldError('latencyTestError');
    await runCommand({
      area: 'settings',
      button: $('saveLatencyTestURL'),
      busyText: '保存中…',
      run: () => callApp('UpdateSettings', { latencyTestURL }),
      onSuccess: () => toast('测速地址已保存'),
      onFailure: (message) => {
        showFieldError('latencyTestError', message);
        field.focus();
      },
    });
  }

  async function installHelper() {
    await runCommand({
      area: 'helper',
      exclusive: true,
      run: async () => {
        await callApp('InstallHelper');
        toast('网络组件已安装');
      },
      onFailure: (message) => fail(message, null, '', 'helper'),
    });
  }

  // The banner's way out after the helper ended under a connection.
  async function restoreProxy() {
    await runCommand({
      area: 'helper',
      exclusive: true,
      run: async () => {
        toast('正在恢复系统代理…');
        await callApp('RestoreProxy');
        toast('系统代理已恢复');
      },
      onFailure: (message) => fail(message, restoreProxy, RESTORE_PROXY, 'helper'),
    });
  }

  async function uninstallHelper() {
    await runCommand({
      area: 'helper',
      exclusive: true,
      run: async () => {
        await callApp('UninstallHelper');
        toast('网络组件已卸载');
      },
      onFailure: (message) => {
        if (message === UNINSTALL_DECLINED) toast(message);
        else fail(message, null, '', 'helper');
      },
    });
  }

  async function quit() {
    if (page.view && page.view.status === 'connected') {
      if (!global.confirm('当前处于连接状态，退出后会断开连接。确定退出云梭吗？')) return;
    }
    try {
      await callApp('Quit');
    } catch (e) {
      // The window closes in any case.
    }
  }

  // ---------------------------------------------------------------------------
  // Wiring

  function clearSearch(focusField) {
    page.nodeQuery = '';
    $('nodeSearch').value = '';
    if (focusField) $('nodeSearch').focus();
    renderNodes();
  }

  function onNodeListClick(event) {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const action = target.closest('[data-action]');
    if (action) {
      const name = action.dataset.action;
      if (name === 'refresh') refreshSubscription();
      else if (name === 'settings') goToSubscription();
      else if (name === 'clear-search') clearSearch(false);
      return;
    }
    const pill = target.closest('.latency-pill');
    if (pill) {
      event.stopPropagation();
      testLatency(pill.dataset.latency, pill);
      return;
    }
    activateRow(target);
  }

  // The row under `target` does what its kind does; true when there was one.
  function activateRow(target) {
    const el = target.closest('.list-slot');
    const row = el && page.rows[Number(el.dataset.row)];
    if (!row || row.key !== el.dataset.key) return false;
    const kind = ROW_KINDS[row.kind];
    if (kind && kind.activate) kind.activate(row, el);
    return true;
  }

  // Enter and Space act on the row (once: the button's own click is
  // prevented); the arrow keys move between rows, Home and End to the ends.
  function onNodeListKey(event) {
    const target = event.target instanceof Element ? event.target : null;
    const el = target && target.closest('.list-slot');
    if (!el) return;
    const index = Number(el.dataset.row);
    const moves = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: page.rows.length - 1 };
    if (Object.prototype.hasOwnProperty.call(moves, event.key)) {
      event.preventDefault();
      focusRow(moves[event.key]);
      return;
    }
    if (event.key !== 'Enter' && event.key !== ' ' && event.key !== 'Spacebar') return;
    if (target.closest('.latency-pill') || target.closest('[data-action]')) return;
    event.preventDefault();
    activateRow(target);
  }

  function onSwitch(id, key, announce) {
    $(id).addEventListener('change', (event) => {
      const on = event.target.checked;
      updateSettings({ [key]: on }, announce ? announce(on) : undefined);
    });
  }

  // A text field that saves with Enter; typing hides its error line.
  function onField(id, errorId, save) {
    $(id).addEventListener('input', () => hideFieldError(errorId));
    $(id).addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        save();
      }
    });
  }

  function wire() {
    $('powerButton').addEventListener('click', () => toggleConnection());
    $('copyProxyCommand').addEventListener('click', () => copyProxyCommand());
    $('currentNodeCard').addEventListener('click', () => switchPage('nodes'));
    document.querySelectorAll('#modeSegmented [data-mode]').forEach((button) => {
      button.addEventListener('click', () => setMode(button.dataset.mode));
    });

    // While an input method composes (pinyin letters before the characters
    // are chosen) the field holds no search yet: the list waits for the
    // composition to end instead of searching for "xianggang".
    let searchTimer = null;
    const searchSoon = () => {
      page.nodeQuery = $('nodeSearch').value;
      $('nodeSearchClear').classList.toggle('hidden', page.nodeQuery.trim() === '');
      if (searchTimer) clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        searchTimer = null;
        renderNodes();
      }, SEARCH_PAUSE_MS);
    };
    $('nodeSearch').addEventListener('input', (event) => {
      if (!event.isComposing) searchSoon();
    });
    $('nodeSearch').addEventListener('compositionend', searchSoon);
    $('nodeSearchClear').addEventListener('click', () => clearSearch(true));
    $('nodeSort').addEventListener('change', (event) => {
      page.nodeSort = event.target.value;
      renderNodes();
    });
    $('nodeList').addEventListener('click', onNodeListClick);
    $('nodeList').addEventListener('keydown', onNodeListKey);
    $('testAll').addEventListener('click', () => testAll());

    onSwitch('adBlockToggle', 'adBlock');
    onSwitch('bypassLANToggle', 'bypassLAN');
    onSwitch('insecureToggle', 'allowInsecure');
    onSwitch('utlsToggle', 'utlsEnabled');
    onSwitch('verboseToggle', 'verboseLog');
    $('tunToggle').addEventListener('change', (event) => {
      const on = event.target.checked;
      if (on && page.view && page.view.helperMismatch) toast(`${HELPER_MISMATCH}，连接时会请求授权`);
      else if (on && page.view && page.view.helperStopped) toast(HELPER_SILENT);
      else if (on && page.view && !page.view.elevated) toast('首次连接时会请求安装网络组件');
      updateSettings({ useTUN: on }, on ? '已开启 TUN 模式' : '已切换回系统代理');
    });
    onSwitch('autoStartToggle', 'autoStart', (on) => (on ? '已开启开机自启动' : '已关闭开机自启动'));
    $('autoUpdateHours').addEventListener('change', (event) => {
      updateSettings({ autoUpdateHours: Number(event.target.value) }, '自动更新间隔已保存');
    });

    for (const [id] of RULE_FIELDS) {
      $(id).addEventListener('input', () => {
        renderRulesSummary();
        hideFieldError(`${id}Error`);
        $(id).removeAttribute('aria-invalid');
      });
    }
    $('saveRules').addEventListener('click', () => saveRules());

    $('saveSubscription').addEventListener('click', () => saveSubscription());
    $('refreshAll').addEventListener('click', () => refreshSubscription());
    $('addNodes').addEventListener('click', () => addNodes());
    $('addNodesField').addEventListener('input', () => hideFieldError('addNodesError'));
    $('subscriptionList').addEventListener('click', onSubscriptionListClick);
    $('subscriptionList').addEventListener('keydown', onSubscriptionListKey);
    $('cancelRefresh').addEventListener('click', cancelRefresh);
    onField('subscriptionURL', 'subscriptionError', saveSubscription);
    $('saveLatencyTestURL').addEventListener('click', () => saveLatencyTestURL());
    onField('latencyTestURL', 'latencyTestError', saveLatencyTestURL);

    $('helperInstall').addEventListener('click', () => installHelper());
    $('helperUninstall').addEventListener('click', () => uninstallHelper());
    $('quitButton').addEventListener('click', () => quit());

    $('dismissError').addEventListener('click', dismissError);
    $('errorRetry').addEventListener('click', runRetry);

    document.querySelectorAll('.tab').forEach((tab) => {
      tab.addEventListener('click', () => switchPage(tab.dataset.page));
    });
  }

  function watchVisibility() {
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden) renderTraffic();
    });
  }

  function installDiagnostics() {
    global.addEventListener('error', (event) => {
      const message = (event.error && event.error.message) || event.message || '未知错误';
      report(`界面异常：${message}`);
    });
    global.addEventListener('unhandledrejection', (event) => {
      report(`未处理异常：${friendlyError(event.reason)}`);
    });
  }

  // ---------------------------------------------------------------------------
  // Start-up

  function payloadObject(payload) {
    if (typeof payload === 'string') {
      try {
        return JSON.parse(payload);
      } catch (e) {
        return null;
      }
    }
    return payload && typeof payload === 'object' ? payload : null;
  }

  function bindRuntime() {
    if (page.runtimeBound) return;
    const events = global.korvale && global.korvale.events;
    if (!events || typeof events.on !== 'function') return;
    Object.keys(VIEW_EVENTS).forEach((name) => events.on(name, (payload) => applyEvent(name, payload)));
    events.on('traffic', (payload) => {
      const next = payloadObject(payload);
      if (!next) return;
      page.liveTraffic = next;
      recordRates(next);
      renderTraffic();
    });
    page.runtimeBound = true;
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  async function waitForApp(limit) {
    const start = Date.now();
    while (Date.now() - start < limit) {
      if (appReady()) return true;
      await sleep(APP_POLL_MS);
    }
    return appReady();
  }

  async function init() {
    updatePower();
    if (!(await waitForApp(APP_WAIT_MS))) {
      $('statusText').textContent = '启动未完成';
      $('statusNode').textContent = '界面暂时没有连接到云梭核心';
      $('statusNode').classList.remove('hidden');
      updatePower();
      page.retryState = { fn: init, label: '重试' };
      showError('云梭核心还没有就绪。请点击重试，或完全退出后重新打开云梭。', page.retryState);
      return;
    }
    bindRuntime();
    try {
      await refreshState();
    } catch (err) {
      page.retryState = { fn: init, label: '重试' };
      showError(friendlyError(err), page.retryState);
      return;
    }
    if (currentNodes().length === 0 && hasSubscriptionLink()) await refreshSubscription();
  }

  function start() {
    addGroupTopRow({ name: 'auto', height: AUTO_ROW_HEIGHT, rowsFor: autoRowsFor, draw: autoRow, activate: (row) => selectNode(row.id) });
    wire();
    watchNodeScroll();
    watchVisibility();
    installDiagnostics();
    init();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})(typeof window !== 'undefined' ? window : globalThis);
