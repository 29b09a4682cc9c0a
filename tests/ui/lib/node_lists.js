// A subscription server for large node lists: `count` Trojan share links,
// one a line (no base64: the largest lists reach the download limit), each
// padded to about `linkBytes` bytes with a longer password, as real links
// carry. Node i is named by nodeName(i) and listens on no port (the lists are
// for drawing, searching and sorting, not for connecting).
'use strict';

const http = require('node:http');

const nodeName = (i) => `香港 ${String(i).padStart(5, '0')}`;

function shareLink(i, linkBytes) {
  const host = `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`;
  const frag = encodeURIComponent(nodeName(i));
  const bare = `trojan://@${host}:443?sni=example.com#${frag}`;
  return `trojan://${'p'.repeat(Math.max(1, linkBytes - bare.length - 1))}@${host}:443?sni=example.com#${frag}`;
}

// Starts the server: { url, count, bytes, close() }.
async function startNodeList(count, { linkBytes = 93 } = {}) {
  const lines = [];
  for (let i = 0; i < count; i++) lines.push(shareLink(i, linkBytes));
  const body = Buffer.from(lines.join('\n'), 'utf8');
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/sub`,
    count,
    bytes: body.length,
    close: () => new Promise((r) => server.close(r)),
  };
}

module.exports = { startNodeList, nodeName };
