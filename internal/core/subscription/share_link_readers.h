// The share-link schemes and their readers: the one table that says which
// links a plain list holds. Internal to the subscription readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/model/models.h"

namespace korvale {

// A reader of one scheme's links: on a trimmed link of its scheme, fills a
// node that starts out empty. False when the link is not accepted (the node
// is then left partly filled, and the caller drops it).
using ShareLinkReader = bool (*)(std::string_view link, Node& node);

// The reader of the scheme `line` begins with ("trojan://", "trojan-go://",
// "vless://", "ss://", "vmess://", "hysteria2://", "hy2://", "tuic://"; the
// scheme's case is ignored), or nullptr for any other text.
ShareLinkReader shareLinkReaderFor(std::string_view line);

// Reads `link` with `read` and asks the core's acceptance (AdmitNode): ""
// when the node is kept, else why not ("链接无法读取" when the reader refused).
std::string readAdmitted(ShareLinkReader read, std::string_view link, Node& node);

// The same for one link of a known scheme, outside a list.
std::optional<Node> readOneLink(ShareLinkReader read, std::string_view link);

// The words for an entry no node could be read from.
inline constexpr std::string_view kUnreadableLink = "链接无法读取";

bool readTrojanLink(std::string_view link, Node& node);       // share_links.cpp
bool readVlessLink(std::string_view link, Node& node);        // share_links.cpp
bool readShadowsocksLink(std::string_view link, Node& node);  // shadowsocks_link.cpp
bool readVmessLink(std::string_view link, Node& node);        // vmess_link.cpp
bool readHysteria2Link(std::string_view link, Node& node);    // hysteria2_link.cpp
bool readTuicLink(std::string_view link, Node& node);         // tuic_link.cpp

}  // namespace korvale
