'use strict';
// Cases for the page script's pure rules (error texts, byte figures, escaping,
// rule counting, the node list's filter and order). pages.test.js runs the
// table inside the real window's script engine, where Intl and the regular
// expressions are WebKit's.

exports.friendlyErrorCases = [
  // [input, shown text]
  [null, '操作没有完成，请重试'],
  ['', '操作没有完成，请重试'],
  ['Error:   ', '操作没有完成，请重试'],
  [{ message: 'Error: Error: context canceled' }, '操作已取消，请重试'],
  ['error:ERROR: Context Canceled by user', '操作已取消，请重试'],
  ['dial tcp 127.0.0.1:7890: connect: ECONNREFUSED', '连接被拒绝，请检查网络后重试'],
  ['No connection could be made because the target machine actively refused it', '连接被拒绝，请检查网络后重试'],
  ['lookup sub.example.com: no such host', '无法解析服务器地址，请检查网络或订阅'],
  ['DNS Lookup failed', '无法解析服务器地址，请检查网络或订阅'],
  // "dns" without "lookup" is not a lookup failure
  ['dns server busy', 'dns server busy'],
  ['  订阅下载失败：HTTP 404  ', '订阅下载失败：HTTP 404'],
  // only leading prefixes go
  ['网络组件启动失败：Error: x', '网络组件启动失败：Error: x'],
  [{ toString: () => 'Error: 已取消卸载' }, '已取消卸载'],
];

exports.formatBytesCases = [
  [0, '0 B'],
  [512, '512 B'],
  [1023, '1023 B'],
  [1024, '1.0 KB'],
  [1536, '1.5 KB'],
  [102400, '100 KB'],
  [1048575, '1024 KB'],
  [1048576, '1.0 MB'],
  [5 * 2 ** 30, '5.0 GB'],
  [2 ** 40 * 2048, '2048 TB'],
  ['abc', '0 B'],
  [null, '0 B'],
  [undefined, '0 B'],
  [NaN, '0 B'],
];

exports.escapeCases = [
  // [input, escapeHTML, escapeAttr]
  [`<script>alert("x")</script>`, '&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;', '&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;'],
  [`a & b's`, 'a &amp; b\'s', 'a &amp; b&#39;s'],
  ['&amp;', '&amp;amp;', '&amp;amp;'],
];

exports.countRulesCases = [
  ['', 0],
  ['   \n\t ', 0],
  ['a.com b.com\nc.com', 3],
  ['a.com,b.com，c.com,,  ,', 3],
  ['#comment\n//another\nsuffix:x.com\nip:10.0.0.0/8', 2],
  // as the core's rule reader does: the marker comments out the rest of its line
  ['# two words', 0],
  ['a.com # note b.com\nc.com // d.com', 2],
];

exports.httpLinkCases = [
  ['https://h/x', true],
  ['HTTPS://h/x', true],
  ['http://h/x', true],
  ['ftp://h/x', false],
  ['h/x', false],
  ['javascript:alert(1)', false],
  ['https://', false],
];

// The protocol as a node row names it: the type in capitals, Shadowsocks short.
exports.protocolLabelCases = [
  ['trojan', 'TROJAN'],
  ['vless', 'VLESS'],
  ['shadowsocks', 'SS'],
  ['vmess', 'VMESS'],
  ['hysteria2', 'HYSTERIA2'],
  ['tuic', 'TUIC'],
  [null, ''],
];

exports.latencyClassCases = [
  [null, 'idle'],
  [0, ''],
  [200, ''],
  [201, 'warn'],
  [500, 'warn'],
  [501, 'bad'],
];

const n = (name, region = '', server = 's', port = 443, protocolType = 'trojan') => ({
  id: `${server}|${port}|${name}`, name, region, server, port, protocolType,
});
const sample = [n('香港 02', 'HK', 'hk2'), n('日本 01', 'JP', 'jp1'), n('Alpha', 'US', 'us1', 8443, 'vless'),
  n('香港 01', 'HK', 'hk1'), n('阿根廷', 'AR', 'ar1')];
const lat = { 'hk2|443|香港 02': 120, 'jp1|443|日本 01': 80, 'hk1|443|香港 01': 80 };

// [query, sort, expected names in order]
exports.visibleNodesCases = {
  nodes: sample,
  latencies: lat,
  cases: [
    ['', 'default', ['香港 02', '日本 01', 'Alpha', '香港 01', '阿根廷']],
    // equal latencies by name, nodes without a value last, and those by name
    ['', 'latency', ['日本 01', '香港 01', '香港 02', '阿根廷', 'Alpha']],
    ['', 'name', ['阿根廷', '日本 01', '香港 01', '香港 02', 'Alpha']],
    ['  hk ', 'default', ['香港 02', '香港 01']],
    ['VLESS', 'default', ['Alpha']],
    ['us1', 'default', ['Alpha']],
    ['nothing', 'default', []],
  ],
};

exports.chartPointsCases = [
  // [[samples, slots, width, height, max], points]: the newest sample at the
  // right edge, the top of the box standing for max
  [[[0, 50, 100], 3, 120, 36, 100], '0,36 60,18 120,0'],
  // only the last `slots` samples; beyond max and below 0 stay in the box
  [[[7, 7, 0, 250, -5], 3, 120, 36, 100], '0,36 60,0 120,36'],
  // the slots before the first sample are 0: no samples, or a steady 0,
  // give the same flat line
  [[[100], 5, 120, 36, 100], '0,36 30,36 60,36 90,36 120,0'],
  [[[], 3, 120, 36, 100], '0,36 60,36 120,36'],
  [[[0, 0], 3, 120, 36, 100], '0,36 60,36 120,36'],
];
