#include "internal/core/subscription/share_links.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/text_util.h"
#include "internal/core/base/utf8.h"
#include "internal/core/subscription/clash_yaml.h"
#include "internal/core/subscription/link_uri.h"
#include "internal/core/subscription/node_identity.h"
#include "internal/core/subscription/region.h"
#include "internal/core/subscription/share_link_readers.h"

namespace korvale {
namespace {

// A part of a link: the text as written, or its decoded form when it held
// percent-escapes. Most parts hold none, and then nothing is copied.
struct Piece {
  std::string_view raw;
  std::string decoded;
  bool usesDecoded = false;

  // Reads `s`; false on a malformed escape.
  bool Read(std::string_view s) {
    raw = s;
    usesDecoded = FindEscape(s, 0, /*plus=*/false) != std::string_view::npos;
    return !usesDecoded || PercentDecodeInto(s, false, decoded);
  }
  std::string_view view() const { return usesDecoded ? std::string_view(decoded) : raw; }
  void MoveTo(std::string& out) {
    if (usesDecoded) {
      out = std::move(decoded);
    } else {
      out.assign(raw);
    }
  }
};

// normalizeFlow as a view into `flow`, or a constant.
std::string_view CoreFlowName(std::string_view flow) {
  const std::string_view f = TrimSpace(flow);
  // Xray's spelling of vision that also lets QUIC to port 443 through: the
  // core's vision carries that traffic anyway.
  if (f == "xtls-rprx-vision-udp443") return "xtls-rprx-vision";
  return f;
}

// The query keys the readers look at. Any other key is ignored, so the query
// is read once into one slot per known key instead of a list of all pairs.
enum QueryKey {
  kRemarks,
  kAlpn,
  kFp,
  kType,
  kNetwork,
  kPath,
  kHost,
  kServiceName,
  kSni,
  kPeer,
  kAllowInsecure,
  kInsecure,
  kSkipCertVerify,
  kServername,
  kFlow,
  kPbk,
  kPublicKey,
  kSid,
  kShortId,
  kSecurity,
  kNet,
  kHeaderType,
  kEncryption,
  kQueryKeyCount
};

constexpr std::string_view kQueryKeyNames[kQueryKeyCount] = {"remarks",
                                                             "alpn",
                                                             "fp",
                                                             "type",
                                                             "network",
                                                             "path",
                                                             "host",
                                                             "serviceName",
                                                             "sni",
                                                             "peer",
                                                             "allowInsecure",
                                                             "insecure",
                                                             "skip-cert-verify",
                                                             "servername",
                                                             "flow",
                                                             "pbk",
                                                             "publicKey",
                                                             "sid",
                                                             "shortId",
                                                             "security",
                                                             "net",
                                                             "headerType",
                                                             "encryption"};

// `a == b` for two texts of the same, short length. A plain loop: for keys of
// a few bytes, a call to memcmp costs more than the comparison.
bool SameBytes(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A hash of a key's length and first and last bytes that is different for
// each of the known keys (MakeKeySlots fails to compile otherwise), so that
// a pair's key is compared with one name only.
constexpr size_t kKeySlots = 64;
constexpr size_t KeySlot(std::string_view k) {
  return (k.size() + uint16_t(k.front()) + uint16_t(k.back()) * 16) % kKeySlots;
}
constexpr std::array<int16_t, kKeySlots> MakeKeySlots() {
  std::array<int16_t, kKeySlots> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < kQueryKeyCount; ++i) {
    int16_t& slot = t[KeySlot(kQueryKeyNames[i])];
    if (slot >= 0) throw "two query keys share a slot";  // not a constant expression
    slot = static_cast<int16_t>(i);
  }
  return t;
}
constexpr std::array<int16_t, kKeySlots> kKeySlotTable = MakeKeySlots();

// The known key spelled exactly `k` (case-sensitive), or -1.
int QueryKeyIndex(std::string_view k) {
  if (k.empty()) return -1;
  const int i = kKeySlotTable[KeySlot(k)];
  if (i < 0 || kQueryKeyNames[i].size() != k.size() || !SameBytes(kQueryKeyNames[i], k)) return -1;
  return i;
}

// One "&"-separated pair of a query, cut at its first "=".
struct QueryPair {
  std::string_view key;
  std::string_view value;
  bool keyEscaped = false;    // the key holds "%" or "+"
  bool valueEscaped = false;  // the value does
};

// The values of the known keys: for each, the first pair with that key whose
// escapes are well-formed ("" when there is none), as written in the link.
struct Query {
  std::string_view raw[kQueryKeyCount];
  uint32_t present = 0;  // a bit per key that has a value
  uint32_t escaped = 0;  // a bit per value that holds "%" or "+"

  // The "&"-separated pairs of `q`, each cut at its first "=", read in one
  // pass over the bytes that mark them.
  void Read(std::string_view q) {
    std::string key;  // decoded keys; rare, and short enough to stay inline
    QueryPair pair;
    size_t start = 0;
    size_t eq = std::string_view::npos;
    auto endPair = [&](size_t end) {
      if (eq == std::string_view::npos) {
        pair.key = q.substr(start, end - start);
        pair.value = {};
      } else {
        pair.key = q.substr(start, eq - start);
        pair.value = q.substr(eq + 1, end - eq - 1);
      }
      Take(pair, key);
      pair = QueryPair();
      start = end + 1;
      eq = std::string_view::npos;
    };
    ForEachQueryMark(q, [&](size_t i) {
      const char c = q[i];
      if (c == '&') {
        endPair(i);
      } else if (c == '=') {
        if (eq == std::string_view::npos) eq = i;
      } else {
        (eq == std::string_view::npos ? pair.keyEscaped : pair.valueEscaped) = true;
      }
    });
    if (start < q.size()) endPair(q.size());
  }

  // Keeps `pair` when its key is a known one not seen yet. `key` is scratch
  // for a key written with escapes.
  void Take(const QueryPair& pair, std::string& key) {
    std::string_view k = pair.key;
    if (pair.keyEscaped) {
      if (!PercentDecodeInto(k, true, key)) return;  // this pair only is ignored
      k = key;
    }
    const int index = QueryKeyIndex(k);
    if (index < 0 || (present >> index & 1) != 0) return;
    // A malformed value passes this pair over; a later pair may count.
    if (pair.valueEscaped && !IsWellFormedPercent(pair.value)) return;
    raw[index] = pair.value;
    present |= uint32_t(1) << index;
    escaped |= uint32_t(pair.valueEscaped) << index;
  }

  // The decoded value of `k` into `out`.
  void Get(QueryKey k, std::string& out) const {
    if ((present >> k & 1) == 0) {
      out.clear();
    } else if ((escaped >> k & 1) == 0) {
      out.assign(raw[k]);
    } else {
      PercentDecodeInto(raw[k], true, out);  // checked well-formed when read
    }
  }
  std::string Get(QueryKey k) const {
    std::string out;
    Get(k, out);
    return out;
  }
  // firstNonEmpty of the values of `keys`, into `out`.
  void First(std::initializer_list<QueryKey> keys, std::string& out) const {
    for (QueryKey k : keys) {
      if ((present >> k & 1) == 0) continue;
      Get(k, out);
      if (!TrimSpace(out).empty()) return;
    }
    out.clear();
  }
  bool IsTrue(QueryKey k) const {
    if ((escaped >> k & 1) == 0) return isTrue(raw[k]);
    return isTrue(Get(k));
  }
};

// A share link taken apart: scheme "://" user "@" host [":" port] [path]
// ["?" query] ["#" name]. Views point into the link's text.
struct Link {
  Piece user;             // up to its first ":"
  Piece host;             // brackets removed
  std::string_view port;  // digits only, possibly empty
  Piece name;             // the fragment
  Query query;
};

// s.rfind(c) as a plain backward scan, which the compiler keeps tight
// (memrchr would be faster still, but macOS's C library has none).
size_t FindLast(std::string_view s, char c) {
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

// Takes a link apart into `link`; false when it cannot be read or lacks a
// user part or a host. The link must already be trimmed.
bool ReadLink(std::string_view text, Link& link) {
  // A raw control character (a tab or line break inside the link, a NUL)
  // means the line is not one link.
  if (HasControlCharacter(text)) return false;
  const size_t sep = FindSchemeEnd(text);
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view rest = text.substr(sep + 3);

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!link.name.Read(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (size_t qm = rest.find('?'); qm != std::string_view::npos) {
    query = rest.substr(qm + 1);
    rest = rest.substr(0, qm);
  }
  // The path, if any, is ignored.
  std::string_view authority = rest.substr(0, rest.find('/'));

  const size_t at = FindLast(authority, '@');
  if (at == std::string_view::npos) return false;
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);

  const size_t colon = userinfo.find(':');
  if (!link.user.Read(userinfo.substr(0, colon))) return false;
  if (colon != std::string_view::npos && !IsWellFormedPercent(userinfo.substr(colon + 1))) {
    return false;  // a malformed escape anywhere in the user part
  }
  if (link.user.view().empty()) return false;

  std::string_view portText;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      portText = after.substr(1);
    }
    auto addr = ReadIPv6(hostport.substr(1, close - 1));
    if (!addr) return false;
    link.host.decoded = std::move(*addr);
    link.host.usesDecoded = true;
  } else {
    std::string_view host = hostport;
    if (size_t c = FindLast(hostport, ':'); c != std::string_view::npos) {
      host = hostport.substr(0, c);
      portText = hostport.substr(c + 1);
    }
    if (!link.host.Read(host) || !IsAcceptableHostName(link.host.view())) return false;
  }
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
  }
  link.port = portText;
  link.query.Read(query);
  return true;
}

// Fields both schemes fill the same way: server, port, name, ALPN,
// fingerprint and the transport. A transport the core lacks (quic, kcp,
// xhttp, TCP with an HTTP header disguise) is kept by its name: the
// acceptance check drops the node and says why.
void FillCommon(Link& link, Node& node) {
  const Query& q = link.query;
  node.Port = parsePort(link.port);
  if (node.Port == 0) node.Port = 443;
  node.Server.assign(link.host.view());
  if (!TrimSpace(link.name.view()).empty()) {
    link.name.MoveTo(node.Name);
  } else if (q.First({kRemarks}, node.Name); node.Name.empty()) {
    node.Name = node.Server;  // the fallback name
    node.Name += ':';
    node.Name += itoa(node.Port);
  }
  if ((q.present >> kAlpn & 1) != 0) {
    if (auto alpn = splitALPN(q.Get(kAlpn)); !alpn.empty()) node.ALPN = std::move(alpn);
  }
  q.Get(kFp, node.Fingerprint);

  node.Transport = "tcp";
  std::string chosen, network;
  q.First({kType, kNetwork, kNet}, chosen);
  LowerForMatchInto(TrimSpace(chosen), network);
  if (network.empty() || network == "tcp" || network == "raw") {
    std::string header;
    q.Get(kHeaderType, header);
    if (!TrimSpace(header).empty() && !EqualFoldASCII(TrimSpace(header), "none")) {
      node.Transport = kTCPHTTPDisguise;
    }
    return;
  }
  if (network == "ws" || network == "websocket") {
    node.Transport = "ws";
  } else if (network == "httpupgrade") {
    node.Transport = "httpupgrade";
  } else if (network == "http" || network == "h2") {
    node.Transport = "h2";  // HTTP/2; the hosts as one text "a,b"
  } else if (network == "grpc" || network == "gun") {
    node.Transport = "grpc";
    q.First({kServiceName, kPath}, node.GRPCService);
    return;
  } else {
    node.Transport = std::move(network);
    return;
  }
  q.First({kPath}, node.WSPath);
  if (node.WSPath.empty()) node.WSPath = "/";
  q.Get(kHost, node.WSHost);
}

// REALITY's key and short id, which Trojan links carry too.
void FillReality(const Query& q, Node& node) {
  q.First({kPbk, kPublicKey}, node.RealityPublicKey);
  q.First({kSid, kShortId}, node.RealityShortID);
}

std::string_view NextLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

// How many lines look like links, to size the node list once. Capped so that
// a body of many tiny lines does not reserve far more than it will use.
size_t CountCandidateLines(std::string_view text) {
  size_t count = 0;
  const size_t cap = text.size() / 64 + 1;
  while (!text.empty() && count < cap) {
    const std::string_view line = TrimASCIISpace(NextLine(text));
    if (line.empty()) continue;
    if (shareLinkReaderFor(line) != nullptr) ++count;
  }
  return count;
}

// The readers proper, on a trimmed link of their scheme, filling a node that
// starts out empty. False when the link is not accepted (the node is then
// left partly filled).
bool ReadTrojan(std::string_view text, Node& node) {
  Link link;
  if (!ReadLink(text, link)) return false;
  const Query& q = link.query;
  node.Protocol = "trojan";
  node.TLS = true;  // whatever the query says
  link.user.MoveTo(node.Password);
  FillCommon(link, node);
  q.First({kSni, kPeer}, node.SNI);
  std::string security;
  q.First({kSecurity}, security);
  if (EqualFoldASCII(TrimSpace(security), "reality")) FillReality(q, node);
  node.AllowInsecure = q.IsTrue(kAllowInsecure) || q.IsTrue(kInsecure) || q.IsTrue(kSkipCertVerify);
  node.Region = regionOf(node.Name);
  return true;
}

bool ReadVless(std::string_view text, Node& node) {
  Link link;
  if (!ReadLink(text, link)) return false;
  const Query& q = link.query;
  node.Protocol = "vless";
  link.user.MoveTo(node.UUID);
  FillCommon(link, node);
  q.First({kSni, kPeer, kServername}, node.SNI);
  node.AllowInsecure = q.IsTrue(kAllowInsecure) || q.IsTrue(kInsecure);
  q.Get(kFlow, node.Flow);
  // Usually already the core's spelling: then the text read is kept as it is.
  if (const std::string_view flow = CoreFlowName(node.Flow); flow.size() != node.Flow.size()) {
    node.Flow = std::string(flow);
  }
  FillReality(q, node);
  if ((q.present >> kEncryption & 1) != 0) {
    // VLESS Encryption, which the core lacks: kept for the acceptance check.
    std::string encryption;
    q.Get(kEncryption, encryption);
    if (!TrimSpace(encryption).empty() && !EqualFoldASCII(TrimSpace(encryption), "none")) {
      node.Options.edit().Method = std::move(encryption);
    }
  }
  std::string security;
  q.First({kSecurity}, security);  // "" reads as "none"
  LowerForMatchInto(security, security);
  node.TLS = security == "tls" || security == "reality";
  node.Region = regionOf(node.Name);
  return true;
}

bool IsTrojanScheme(std::string_view line) {
  return !line.empty() && (line[0] | 0x20) == 't' &&
         (HasPrefixFoldASCII(line, "trojan://") || HasPrefixFoldASCII(line, "trojan-go://"));
}

bool IsVlessScheme(std::string_view line) {
  return !line.empty() && (line[0] | 0x20) == 'v' && HasPrefixFoldASCII(line, "vless://");
}

// Whether any of the eight bytes of `w` is `b` (exact as a yes/no answer).
bool HasByte(uint64_t w, unsigned char b) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t x = w ^ (kOnes * b);
  return ((x - kOnes) & ~x & kHigh) != 0;
}

// Whether a name holds one of the notice words. One pass over the name: the
// words begin with "过" (E8 BF 87) or "剩" (E5 89 A9), and only there are
// they compared (byte-wise, as a substring search would). Eight bytes
// without either lead byte are passed over at once.
bool IsNotice(std::string_view name) {
  static constexpr std::string_view kExpired = "过期";
  static constexpr std::string_view kRemaining[] = {"剩余流量", "剩餘流量"};
  auto at = [name](size_t i, std::string_view word) {
    return word.size() <= name.size() - i && SameBytes(word, name.substr(i, word.size()));
  };
  for (size_t i = 0; i + 6 <= name.size();) {
    if (i + 8 <= name.size()) {
      uint64_t w;
      std::memcpy(&w, name.data() + i, 8);
      if (!HasByte(w, 0xE8) && !HasByte(w, 0xE5)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == 0xE8) {
      if (at(i, kExpired)) return true;
    } else if (c == 0xE5) {
      if (at(i, kRemaining[0]) || at(i, kRemaining[1])) return true;
    }
    ++i;
  }
  return false;
}

// The lower-cased scheme of a line that looks like a proxy share link of a
// kind without a reader ("hysteria://…", "wireguard://…"), or "": web
// addresses and free text are no nodes.
std::string_view proxyLinkScheme(std::string_view line) {
  const size_t sep = FindSchemeEnd(line);
  if (sep == std::string_view::npos || sep == 0 || sep > 20) return {};
  const std::string_view scheme = line.substr(0, sep);
  for (char c : scheme) {
    const char l = static_cast<char>(c | 0x20);
    if (!((l >= 'a' && l <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '+')) return {};
  }
  if (EqualFoldASCII(scheme, "http") || EqualFoldASCII(scheme, "https")) return {};
  return scheme;
}

// Whether "proxies:" occurs anywhere. A whole body of several MiB is
// searched, usually in vain: by its ":" (a few in a link, none in base64),
// which memchr finds far faster than memmem finds the word.
bool ContainsProxiesKey(std::string_view text) {
  static constexpr std::string_view kWord = "proxies";
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + std::min(kWord.size(), text.size());
  while (p < end) {
    const void* colon = std::memchr(p, ':', static_cast<size_t>(end - p));
    if (colon == nullptr) return false;
    p = static_cast<const char*>(colon);
    if (std::string_view(p - kWord.size(), kWord.size()) == kWord) return true;
    ++p;
  }
  return false;
}

// parsePlainText; with `dropNotices` also filterNotices of its result.
// Read as links, the notices are dropped as they are read, before the
// duplicate test: that gives the same list, as two links with the same
// identity have the same name (a server read from a link never holds "|",
// so the identity is cut into server, port and name unambiguously).
PlainTextNodes ReadPlainText(std::string_view text, bool dropNotices) {
  PlainTextNodes out;
  // Every link, every scheme told about and the Clash key hold a ":"; a
  // text without one (a base64 body, tried here first) has nothing to read.
  if (text.find(':') == std::string_view::npos) return out;
  if (ContainsProxiesKey(text)) {
    // Entries left out are told even when the links below are used.
    std::vector<Node> fromYAML =
        parseClashYAML(text, &out.Skipped, dropNotices ? ClashNotices::kDrop : ClashNotices::kKeep);
    if (!fromYAML.empty()) {
      out.ReadAny = true;
      out.Nodes = std::move(fromYAML);
      return out;
    }
  }
  std::vector<Node>& nodes = out.Nodes;
  nodes.reserve(CountCandidateLines(text));
  // Duplicates are dropped as each node is read (the same result as dedupe
  // of the whole list afterwards, the first occurrence wins), while the node
  // is still in cache.
  NodeIdentitySet seen(nodes, nodes.capacity());
  while (!text.empty()) {
    std::string_view line = TrimSpace(NextLine(text));
    if (line.empty() || line.front() == '#') continue;
    // Each node is built in its place in the list; a refused link's slot is
    // given back.
    const ShareLinkReader read = shareLinkReaderFor(line);
    if (read == nullptr) {  // free text, or a scheme without a reader
      if (const std::string_view scheme = proxyLinkScheme(line); !scheme.empty()) {
        out.Skipped.Add("链接类型 " + LowerForMatch(scheme) + " 不受支持");
        out.ReadAny = true;
      }
      continue;
    }
    const std::string refusal = readAdmitted(read, line, nodes.emplace_back());
    out.ReadAny = out.ReadAny || refusal.empty() || refusal != kUnreadableLink;
    if (!refusal.empty()) {
      out.Skipped.Add(refusal);
      nodes.pop_back();
    } else if ((dropNotices && IsNotice(nodes.back().Name)) || !seen.AddIfNew(nodes.back())) {
      nodes.pop_back();
    }
  }
  return out;
}

}  // namespace

bool readTrojanLink(std::string_view link, Node& node) { return ReadTrojan(link, node); }
bool readVlessLink(std::string_view link, Node& node) { return ReadVless(link, node); }

std::optional<Node> parseTrojanURI(std::string_view text) {
  text = TrimSpace(text);
  if (!IsTrojanScheme(text)) return std::nullopt;
  return readOneLink(ReadTrojan, text);
}

std::optional<Node> parseVlessURI(std::string_view text) {
  text = TrimSpace(text);
  if (!IsVlessScheme(text)) return std::nullopt;
  return readOneLink(ReadVless, text);
}

PlainTextNodes parsePlainTextWithoutNotices(std::string_view text) {
  return ReadPlainText(text, true);
}

std::vector<Node> parsePlainText(std::string_view text) { return ReadPlainText(text, false).Nodes; }

bool isNoticeName(std::string_view name) { return IsNotice(name); }

std::vector<Node> filterNotices(std::vector<Node> nodes) {
  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (IsNotice(nodes[i].Name)) continue;
    if (kept != i) nodes[kept] = std::move(nodes[i]);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<ptrdiff_t>(kept), nodes.end());
  return nodes;
}

std::vector<Node> dedupe(std::vector<Node> nodes) {
  NodeIdentitySet seen(nodes, nodes.size());
  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!seen.AddIfNew(nodes[i])) continue;  // else it is kept as nodes[kept]
    if (kept != i) nodes[kept] = std::move(nodes[i]);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<ptrdiff_t>(kept), nodes.end());
  return nodes;
}

std::string normalizeFlow(std::string_view flow) { return std::string(CoreFlowName(flow)); }

int64_t parsePort(std::string_view text) {
  text = TrimSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > 65535) value = 65536;  // stays out of range without overflowing
  }
  if (negative || value < 1 || value > 65535) return 0;
  return value;
}

std::vector<std::string> splitALPN(std::string_view text) {
  std::vector<std::string> out;
  if (TrimSpace(text).empty()) return out;
  while (true) {
    const size_t cut = text.find_first_of(",|");
    std::string_view piece = TrimSpace(text.substr(0, cut));
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

bool isTrue(std::string_view text) {
  // None of the three words holds an "i" or a "k", the only letters that a
  // non-ASCII character lower-cases to, so ASCII case folding is the same.
  const std::string_view v = TrimSpace(text);
  auto is = [v](std::string_view word) {
    return v.size() == word.size() && HasPrefixFoldASCII(v, word);
  };
  return is("1") || is("true") || is("yes");
}

}  // namespace korvale
