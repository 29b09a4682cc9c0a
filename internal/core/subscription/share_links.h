// Trojan and VLESS share links ("trojan://", "trojan-go://", "vless://") and
// the plain list form of a subscription, whose lines go to the reader of
// their scheme (share_link_readers.h: these two, Shadowsocks, VMess,
// Hysteria2, TUIC), plus the small readers the Clash YAML reader shares.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/model/models.h"
#include "internal/core/subscription/subscription.h"

namespace korvale {

// One line per link; "#" lines are comments; schemes without a reader are
// skipped, and so are links their reader refuses. A
// text containing "proxies:" is first read as Clash YAML, and only when that
// yields nothing as links. The result is de-duplicated.
std::vector<Node> parsePlainText(std::string_view text);

// What parsePlainText reads, without the notice pseudo-nodes.
struct PlainTextNodes {
  std::vector<Node> Nodes;  // filterNotices of parsePlainText's result
  // Whether the text held any node, kept or left out for the core.
  bool ReadAny = false;
  SkippedNodes Skipped;  // the entries left out, by reason
};
// The same as parsePlainText followed by filterNotices, but the notices in a
// list of links are dropped as they are read rather than in a second walk
// over a list of tens of thousands of nodes.
PlainTextNodes parsePlainTextWithoutNotices(std::string_view text);

// nullopt when the link is not accepted (unreadable, no host, no user part)
// or the core could not carry its node (AdmitNode).
std::optional<Node> parseTrojanURI(std::string_view link);
std::optional<Node> parseVlessURI(std::string_view link);

// Without the provider's notice pseudo-nodes (expiry, remaining traffic).
std::vector<Node> filterNotices(std::vector<Node> nodes);
// Whether a node of this name is such a notice.
bool isNoticeName(std::string_view name);
// Without later nodes whose Key() an earlier one had; order kept.
std::vector<Node> dedupe(std::vector<Node> nodes);

// A VLESS flow as the core names it: trimmed, Xray's
// "xtls-rprx-vision-udp443" read as "xtls-rprx-vision".
std::string normalizeFlow(std::string_view flow);

// A port 1..65535 from decimal text (optional sign), or 0.
int64_t parsePort(std::string_view text);
// Protocol names cut at "," and "|", trimmed, empty pieces dropped.
std::vector<std::string> splitALPN(std::string_view text);
// "1", "true" or "yes", trimmed and lower-cased.
bool isTrue(std::string_view text);

}  // namespace korvale
