#include "internal/core/subscription/tuic_link.h"

#include <string>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/link_uri.h"
#include "internal/core/subscription/share_link_readers.h"
#include "internal/core/subscription/share_links.h"

namespace korvale {

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : HexValue(static_cast<unsigned char>(text[i])) < 0) return false;
  }
  return true;
}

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
  std::optional<Node> out(std::in_place);
  if (!readTuicLink(text, *out)) return std::nullopt;
  return out;
}

}  // namespace korvale
