#include "internal/core/share_links.h"

#include <arpa/inet.h>

#include <string.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "internal/core/clash_yaml.h"
#include "internal/core/region.h"
#include "internal/core/text_util.h"
#include "internal/core/utf8.h"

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
    usesDecoded = FindEscape(s, 0, false) != std::string_view::npos;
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
                                                             "security"};

// The known key spelled exactly `k` (case-sensitive), or -1.
int QueryKeyIndex(std::string_view k) {
  if (k.size() < 2 || k.size() > 16) return -1;
  for (int i = 0; i < kQueryKeyCount; ++i) {
    const std::string_view name = kQueryKeyNames[i];
    if (name.size() == k.size() && name[0] == k[0] &&
        std::memcmp(name.data() + 1, k.data() + 1, k.size() - 1) == 0) {
      return i;
    }
  }
  return -1;
}

// The values of the known keys: for each, the first pair with that key whose
// escapes are well-formed ("" when there is none), as written in the link.
struct Query {
  std::string_view raw[kQueryKeyCount];
  uint32_t present = 0;  // a bit per key that has a value
  uint32_t escaped = 0;  // a bit per value that holds "%" or "+"

  void Read(std::string_view q) {
    std::string key;  // decoded keys; rare, and short enough to stay inline
    while (!q.empty()) {
      const size_t amp = q.find('&');
      const std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      const std::string_view v =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (FindEscape(k, 0, true) != std::string_view::npos) {
        if (!PercentDecodeInto(k, true, key)) continue;  // this pair only is ignored
        k = key;
      }
      const int index = QueryKeyIndex(k);
      if (index < 0 || (present >> index & 1) != 0) continue;
      const bool hasEscape = FindEscape(v, 0, true) != std::string_view::npos;
      if (hasEscape && !IsWellFormedPercent(v)) continue;  // a later pair may count
      raw[index] = v;
      present |= uint32_t(1) << index;
      escaped |= uint32_t(hasEscape) << index;
    }
  }

  // The decoded value of `k` into `out`.
  void Get(QueryKey k, std::string& out) const {
    if ((escaped >> k & 1) == 0) {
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

// True when `s` holds a byte below 0x20 or 0x7F. Eight bytes at a time: a
// link is read whole for this, so it is worth a word-wise test.
bool HasControlCharacter(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A byte below 0x20, or a zero byte in w ^ 0x7F..7F (a DEL); exact for
    // the question whether there is any.
    const uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
    const uint64_t del = w ^ (kOnes * 0x7F);
    const uint64_t isDel = (del - kOnes) & ~del & kHigh;
    if ((below | isDel) != 0) return true;
  }
  for (; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

bool IsHostByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c >= 0x80;
}

// A registered name: unreserved characters and (valid UTF-8) non-ASCII text.
// Everything else (blanks, quotes, sub-delimiters, ":") is refused rather
// than passed on to the core as a server name.
bool IsAcceptableHostName(std::string_view host) {
  if (host.empty()) return false;
  bool ascii = true;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!IsHostByte(u)) return false;
    ascii = ascii && u < 0x80;
  }
  return ascii || IsValidUTF8(host);
}

// The text inside "[...]": an IPv6 address, optionally with a zone written
// "%25zone" (RFC 6874). Returns the address with the zone as "%zone".
std::optional<std::string> ReadIPv6(std::string_view inside) {
  std::string_view addr = inside;
  std::string zone;
  if (size_t pct = inside.find('%'); pct != std::string_view::npos) {
    addr = inside.substr(0, pct);
    auto decoded = PercentDecode(inside.substr(pct), false);
    if (!decoded || decoded->size() < 2) return std::nullopt;
    for (char c : decoded->substr(1)) {
      if (!IsHostByte(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
        return std::nullopt;
      }
    }
    zone = *decoded;
  }
  std::string text(addr);
  in6_addr out;
  if (inet_pton(AF_INET6, text.c_str(), &out) != 1) return std::nullopt;
  return text + zone;
}

// Takes a link apart into `link`; false when it cannot be read or lacks a
// user part or a host. The link must already be trimmed.
bool ReadLink(std::string_view text, Link& link) {
  // A raw control character (a tab or line break inside the link, a NUL)
  // means the line is not one link.
  if (HasControlCharacter(text)) return false;
  const size_t sep = text.find("://");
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

  const size_t at = authority.rfind('@');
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
    if (size_t c = hostport.rfind(':'); c != std::string_view::npos) {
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
// fingerprint and the transport.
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
  std::string network;
  q.First({kType, kNetwork}, network);
  if (network.empty()) return;  // reads as "tcp"
  LowerForMatchInto(network, network);
  if (network == "ws" || network == "websocket") {
    node.Transport = "ws";
    q.First({kPath}, node.WSPath);
    if (node.WSPath.empty()) node.WSPath = "/";
    q.Get(kHost, node.WSHost);
  } else if (network == "grpc") {
    node.Transport = "grpc";
    q.First({kServiceName, kPath}, node.GRPCService);
  }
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
    const char first = static_cast<char>(line[0] | 0x20);
    if ((first == 't' && HasPrefixFoldASCII(line, "trojan")) ||
        (first == 'v' && HasPrefixFoldASCII(line, "vless"))) {
      ++count;
    }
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
  node.AllowInsecure = q.IsTrue(kAllowInsecure);
  q.Get(kFlow, node.Flow);
  q.First({kPbk, kPublicKey}, node.RealityPublicKey);
  q.First({kSid, kShortId}, node.RealityShortID);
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

// Whether a name holds one of the notice words. One pass over the name: the
// words begin with the bytes E8 ("过") or E5 ("剩"), and only there are they
// compared (byte-wise, as a substring search would).
bool IsNotice(std::string_view name) {
  static constexpr std::string_view kNoticeWords[] = {"过期", "剩余流量", "剩餘流量"};
  for (size_t i = 0; i + 6 <= name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c != 0xE8 && c != 0xE5) continue;
    const std::string_view rest = name.substr(i);
    for (std::string_view w : kNoticeWords) {
      if (rest.starts_with(w)) return true;
    }
  }
  return false;
}

bool ContainsProxiesKey(std::string_view text) {
  static constexpr std::string_view kKey = "proxies:";
  // memmem: a whole body of several MiB is searched, usually in vain.
  return memmem(text.data(), text.size(), kKey.data(), kKey.size()) != nullptr;
}

}  // namespace

std::optional<Node> parseTrojanURI(std::string_view text) {
  text = TrimSpace(text);
  if (!IsTrojanScheme(text)) return std::nullopt;
  std::optional<Node> out(std::in_place);
  if (!ReadTrojan(text, *out)) return std::nullopt;
  return out;
}

std::optional<Node> parseVlessURI(std::string_view text) {
  text = TrimSpace(text);
  if (!IsVlessScheme(text)) return std::nullopt;
  std::optional<Node> out(std::in_place);
  if (!ReadVless(text, *out)) return std::nullopt;
  return out;
}

std::vector<Node> parsePlainText(std::string_view text) {
  if (ContainsProxiesKey(text)) {
    std::vector<Node> fromYAML = parseClashYAML(text);
    if (!fromYAML.empty()) return fromYAML;
  }
  std::vector<Node> nodes;
  nodes.reserve(CountCandidateLines(text));
  while (!text.empty()) {
    std::string_view line = TrimSpace(NextLine(text));
    if (line.empty() || line.front() == '#') continue;
    // Each node is built in its place in the list; a refused link's slot is
    // given back.
    bool accepted = false;
    if (IsTrojanScheme(line)) {
      accepted = ReadTrojan(line, nodes.emplace_back());
    } else if (IsVlessScheme(line)) {
      accepted = ReadVless(line, nodes.emplace_back());
    } else {
      continue;
    }
    if (!accepted) nodes.pop_back();
  }
  return dedupe(std::move(nodes));
}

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
  // The identities (Node::ID: server "|" port "|" name) are written one after
  // another into one buffer, and an open-addressing table holds their places:
  // no allocation per node, which matters for lists of tens of thousands.
  struct Slot {
    size_t hash = 0;
    size_t offset = 0;
    size_t length = std::string::npos;  // npos: empty slot
  };
  size_t bytes = 0;
  for (const Node& n : nodes) bytes += n.Server.size() + n.Name.size() + 24;
  std::string ids;
  ids.reserve(bytes);
  size_t capacity = 16;
  while (capacity < nodes.size() * 2) capacity *= 2;
  std::vector<Slot> table(capacity);
  const std::hash<std::string_view> hasher;

  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    const size_t start = ids.size();
    ids += n.Server;
    ids += '|';
    char port[24];
    const auto [portEnd, ec] = std::to_chars(port, port + sizeof port, n.Port);
    ids.append(port, portEnd);
    ids += '|';
    ids += n.Name;
    const std::string_view id(ids.data() + start, ids.size() - start);
    const size_t h = hasher(id);
    size_t at = h & (capacity - 1);
    bool duplicate = false;
    while (table[at].length != std::string::npos) {
      const Slot& slot = table[at];
      if (slot.hash == h && std::string_view(ids.data() + slot.offset, slot.length) == id) {
        duplicate = true;
        break;
      }
      at = (at + 1) & (capacity - 1);
    }
    if (duplicate) {
      ids.resize(start);
      continue;
    }
    table[at] = Slot{h, start, id.size()};
    if (kept != i) nodes[kept] = std::move(nodes[i]);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<ptrdiff_t>(kept), nodes.end());
  return nodes;
}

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
