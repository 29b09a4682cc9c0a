#include "internal/core/subscription/tuic_link.h"

#include <string>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/text_util.h"
#include "internal/core/subscription/link_uri.h"
#include "internal/core/subscription/share_link_readers.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {

std::string tuicCongestionControl(std::string_view value) {
  const std::string v = LowerForMatch(TrimSpace(value));
  return v == "cubic" || v == "new_reno" || v == "bbr" ? v : std::string();
}

std::string tuicUDPRelayMode(std::string_view value) {
  const std::string v = LowerForMatch(TrimSpace(value));
  return v == "native" || v == "quic" ? v : std::string();
}

bool readTuicLink(std::string_view text, Node& node) {
  LinkURI uri;
  if (!SplitLinkURI(text, uri) || !uri.hasUser) return false;
  node.Protocol = "tuic";
  node.Transport = "tcp";
  node.TLS = true;
  const size_t colon = uri.user.find(':');
  if (colon == std::string_view::npos) return false;
  if (!DecodeLinkPart(uri.user.substr(0, colon), node.UUID) || !isUUID(node.UUID) ||
      !DecodeLinkPart(uri.user.substr(colon + 1), node.Password) || node.Password.empty()) {
    return false;
  }
  std::string_view portText;
  if (!SplitHostPort(uri.hostPort, node.Server, portText) || portText.empty()) return false;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
  }
  node.Port = parsePort(portText);
  if (node.Port == 0) return false;

  const LinkQuery q(uri.query);
  node.Options.edit().CongestionControl =
      tuicCongestionControl(q.First({"congestion_control", "congestion-control"}));
  node.Options.edit().UDPRelayMode =
      tuicUDPRelayMode(q.First({"udp_relay_mode", "udp-relay-mode"}));
  if (auto alpn = splitALPN(q.First({"alpn"})); !alpn.empty()) node.ALPN = std::move(alpn);
  node.SNI = q.First({"sni", "peer"});
  node.AllowInsecure = q.IsTrue({"allow_insecure", "insecure", "allowInsecure"});
  node.Options.edit().DisableSNI = q.IsTrue({"disable_sni"});
  return SetLinkName(uri.fragment, node);
}

std::optional<Node> parseTuicURI(std::string_view text) {
  text = TrimSpace(text);
  if (!HasPrefixFoldASCII(text, "tuic://")) return std::nullopt;
  return readOneLink(readTuicLink, text);
}

}  // namespace korvale
