#include "internal/core/subscription/hysteria2_link.h"

#include <charconv>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/link_uri.h"
#include "internal/core/subscription/share_link_readers.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {
namespace {

// One port, digits only.
int64_t Port(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  return parsePort(text);
}

}  // namespace

bool setHysteria2Ports(std::string_view list, Node& node) {
  std::vector<std::string> ranges;
  int64_t first = 0;
  bool hopping = false;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = TrimSpace(list.substr(0, comma));
    const size_t dash = item.find('-');
    const int64_t from = Port(item.substr(0, dash));
    const int64_t to = dash == std::string_view::npos ? from : Port(item.substr(dash + 1));
    if (from == 0 || to == 0 || to < from) return false;
    if (first == 0) first = from;
    hopping = hopping || to != from || !ranges.empty();
    ranges.push_back(itoa(from) + ":" + itoa(to));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  node.Port = first;
  if (hopping) node.Options.edit().ServerPorts = std::move(ranges);
  return true;
}

int64_t parseMbps(std::string_view text) {
  text = TrimSpace(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value <= 0) return 0;
  const std::string unit = LowerForMatch(TrimSpace(text.substr(end - text.data())));
  if (unit.empty() || unit == "mbps" || unit == "m") return value;
  if (unit == "gbps" || unit == "g") return value > INT64_MAX / 1000 ? 0 : value * 1000;
  if (unit == "kbps" || unit == "k") return (value + 999) / 1000;
  return 0;
}

bool readHysteria2Link(std::string_view text, Node& node) {
  LinkURI uri;
  if (!SplitLinkURI(text, uri) || !uri.hasUser) return false;
  node.Protocol = "hysteria2";
  node.Transport = "tcp";
  node.TLS = true;
  // The whole user part authenticates, a "user:password" pair included.
  if (!DecodeLinkPart(uri.user, node.Password) || node.Password.empty()) return false;
  std::string_view portText;
  if (!SplitHostPort(uri.hostPort, node.Server, portText)) return false;
  std::string ports(portText.empty() ? "443" : portText);
  // Some links name the hopping ports apart from the port.
  const LinkQuery q(uri.query);
  if (auto hop = q.Value("mport"); hop && !TrimSpace(*hop).empty()) {
    ports += "," + *hop;
  }
  if (!setHysteria2Ports(ports, node)) return false;

  node.SNI = q.First({"sni", "peer"});
  node.AllowInsecure = q.IsTrue({"insecure", "allowInsecure", "skip-cert-verify"});
  // A pin keeps the certificate verified, "insecure" or not (AdmitNode
  // notes that the core cannot apply it).
  node.Options.edit().PinSHA256 = q.First({"pinSHA256"});
  // Bandwidth as clients write it ("up=30", "up=30 mbps"; also "upmbps").
  node.Options.edit().UpMbps = parseMbps(q.First({"up", "upmbps"}));
  node.Options.edit().DownMbps = parseMbps(q.First({"down", "downmbps"}));
  if (auto alpn = splitALPN(q.First({"alpn"})); !alpn.empty()) node.ALPN = std::move(alpn);
  const std::string obfs = LowerForMatch(TrimSpace(q.First({"obfs"})));
  if (obfs == "salamander") {
    node.Options.edit().Obfs = obfs;
    node.Options.edit().ObfsPassword = q.First({"obfs-password"});
    if (node.Options.edit().ObfsPassword.empty()) return false;
  } else if (!obfs.empty() && obfs != "none") {
    return false;
  }
  return SetLinkName(uri.fragment, node);
}

std::optional<Node> parseHysteria2URI(std::string_view text) {
  text = TrimSpace(text);
  if (!HasPrefixFoldASCII(text, "hysteria2://") && !HasPrefixFoldASCII(text, "hy2://")) {
    return std::nullopt;
  }
  return readOneLink(readHysteria2Link, text);
}

}  // namespace korvale
