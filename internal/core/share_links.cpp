#include "internal/core/share_links.h"

#include <arpa/inet.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "internal/core/clash_yaml.h"
#include "internal/core/region.h"
#include "internal/core/text_util.h"
#include "internal/core/utf8.h"

namespace korvale {
namespace {

// A share link taken apart: scheme "://" user "@" host [":" port] [path]
// ["?" query] ["#" name].
struct Link {
  std::string_view scheme;  // as written
  std::string user;         // percent-decoded, up to its first ":"
  std::string host;         // brackets removed
  std::string_view port;    // digits only, possibly empty
  std::string name;         // the percent-decoded fragment
  // Query pairs whose escapes are well-formed, in order, decoded.
  std::vector<std::pair<std::string, std::string>> query;

  // The value of the first pair with this key, or "" when there is none.
  std::string_view Get(std::string_view key) const {
    for (const auto& [k, v] : query) {
      if (k == key) return v;
    }
    return {};
  }
};

bool IsHostByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c >= 0x80;
}

// A registered name: unreserved characters and (valid UTF-8) non-ASCII text.
// Everything else (blanks, quotes, sub-delimiters, ":") is refused rather
// than passed on to the core as a server name.
bool IsAcceptableHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!IsHostByte(static_cast<unsigned char>(c))) return false;
  }
  return IsValidUTF8(host);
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

void ReadQuery(std::string_view q, std::vector<std::pair<std::string, std::string>>& out) {
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;  // malformed escapes: this pair only is ignored
    out.emplace_back(std::move(*key), std::move(*value));
  }
}

// Takes a link apart; nullopt when it cannot be read or lacks a user part or
// a host. The link must already be trimmed.
std::optional<Link> ReadLink(std::string_view text) {
  // A raw control character (a tab or line break inside the link, a NUL)
  // means the line is not one link.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  Link link;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  link.scheme = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto name = PercentDecode(rest.substr(hash + 1), false);
    if (!name) return std::nullopt;
    link.name = std::move(*name);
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
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);

  const size_t colon = userinfo.find(':');
  auto user = PercentDecode(userinfo.substr(0, colon), false);
  if (!user) return std::nullopt;
  if (colon != std::string_view::npos && !PercentDecode(userinfo.substr(colon + 1), false)) {
    return std::nullopt;  // a malformed escape anywhere in the user part
  }
  if (user->empty()) return std::nullopt;
  link.user = std::move(*user);

  std::string_view portText;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
    auto addr = ReadIPv6(hostport.substr(1, close - 1));
    if (!addr) return std::nullopt;
    link.host = std::move(*addr);
  } else {
    std::string_view host = hostport;
    if (size_t c = hostport.rfind(':'); c != std::string_view::npos) {
      host = hostport.substr(0, c);
      portText = hostport.substr(c + 1);
    }
    auto decoded = PercentDecode(host, false);
    if (!decoded || !IsAcceptableHostName(*decoded)) return std::nullopt;
    link.host = std::move(*decoded);
  }
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  link.port = portText;
  ReadQuery(query, link.query);
  return link;
}

// Fields both schemes fill the same way: server, port, name, ALPN,
// fingerprint and the transport.
void FillCommon(const Link& link, Node& node) {
  node.Server = link.host;
  node.Port = parsePort(link.port);
  if (node.Port == 0) node.Port = 443;
  node.Name = firstNonEmpty({link.name, link.Get("remarks"), link.host + ":" + itoa(node.Port)});
  if (auto alpn = splitALPN(link.Get("alpn")); !alpn.empty()) node.ALPN = std::move(alpn);
  node.Fingerprint = std::string(link.Get("fp"));

  const std::string network =
      LowerForMatch(firstNonEmpty({link.Get("type"), link.Get("network"), "tcp"}));
  node.Transport = "tcp";
  if (network == "ws" || network == "websocket") {
    node.Transport = "ws";
    node.WSPath = firstNonEmpty({link.Get("path"), "/"});
    node.WSHost = std::string(link.Get("host"));
  } else if (network == "grpc") {
    node.Transport = "grpc";
    node.GRPCService = firstNonEmpty({link.Get("serviceName"), link.Get("path")});
  }
}

std::string_view NextLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

}  // namespace

std::optional<Node> parseTrojanURI(std::string_view text) {
  text = TrimSpace(text);
  if (!HasPrefixFoldASCII(text, "trojan://") && !HasPrefixFoldASCII(text, "trojan-go://")) {
    return std::nullopt;
  }
  auto link = ReadLink(text);
  if (!link) return std::nullopt;
  Node node;
  node.Protocol = "trojan";
  node.TLS = true;  // whatever the query says
  node.Password = link->user;
  FillCommon(*link, node);
  node.SNI = firstNonEmpty({link->Get("sni"), link->Get("peer")});
  node.AllowInsecure = isTrue(link->Get("allowInsecure")) || isTrue(link->Get("insecure")) ||
                       isTrue(link->Get("skip-cert-verify"));
  node.Region = regionOf(node.Name);
  return node;
}

std::optional<Node> parseVlessURI(std::string_view text) {
  text = TrimSpace(text);
  if (!HasPrefixFoldASCII(text, "vless://")) return std::nullopt;
  auto link = ReadLink(text);
  if (!link) return std::nullopt;
  Node node;
  node.Protocol = "vless";
  node.UUID = link->user;
  FillCommon(*link, node);
  node.SNI = firstNonEmpty({link->Get("sni"), link->Get("peer"), link->Get("servername")});
  node.AllowInsecure = isTrue(link->Get("allowInsecure"));
  node.Flow = std::string(link->Get("flow"));
  node.RealityPublicKey = firstNonEmpty({link->Get("pbk"), link->Get("publicKey")});
  node.RealityShortID = firstNonEmpty({link->Get("sid"), link->Get("shortId")});
  const std::string security = LowerForMatch(firstNonEmpty({link->Get("security"), "none"}));
  node.TLS = security == "tls" || security == "reality";
  node.Region = regionOf(node.Name);
  return node;
}

std::vector<Node> parsePlainText(std::string_view text) {
  if (text.find("proxies:") != std::string_view::npos) {
    std::vector<Node> fromYAML = parseClashYAML(text);
    if (!fromYAML.empty()) return fromYAML;
  }
  std::vector<Node> nodes;
  while (!text.empty()) {
    std::string_view line = TrimSpace(NextLine(text));
    if (line.empty() || line.front() == '#') continue;
    std::optional<Node> node;
    if (HasPrefixFoldASCII(line, "trojan://") || HasPrefixFoldASCII(line, "trojan-go://")) {
      node = parseTrojanURI(line);
    } else if (HasPrefixFoldASCII(line, "vless://")) {
      node = parseVlessURI(line);
    }
    if (node) nodes.push_back(std::move(*node));
  }
  return dedupe(std::move(nodes));
}

std::vector<Node> filterNotices(std::vector<Node> nodes) {
  static constexpr std::string_view kNoticeWords[] = {"过期", "剩余流量", "剩餘流量"};
  std::vector<Node> kept;
  kept.reserve(nodes.size());
  for (Node& n : nodes) {
    bool notice = false;
    for (std::string_view w : kNoticeWords) notice = notice || n.Name.find(w) != std::string::npos;
    if (!notice) kept.push_back(std::move(n));
  }
  return kept;
}

std::vector<Node> dedupe(std::vector<Node> nodes) {
  std::unordered_set<std::string> seen;
  seen.reserve(nodes.size());
  std::vector<Node> kept;
  kept.reserve(nodes.size());
  for (Node& n : nodes) {
    if (seen.insert(n.ID()).second) kept.push_back(std::move(n));
  }
  return kept;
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
  const std::string v = LowerForMatch(TrimSpace(text));
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace korvale
