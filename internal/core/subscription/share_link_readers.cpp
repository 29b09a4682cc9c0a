#include "internal/core/subscription/share_link_readers.h"

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/text_util.h"

namespace korvale {
namespace {

struct Scheme {
  std::string_view prefix;  // lower case, with "://"
  ShareLinkReader read;
};

// By the first letter, so that a line is compared with one or two prefixes:
// every line of a list of tens of thousands passes through here.
constexpr Scheme kTrojan[] = {
    {"trojan://", readTrojanLink}, {"trojan-go://", readTrojanLink}, {"tuic://", readTuicLink}};
constexpr Scheme kVless[] = {{"vless://", readVlessLink}, {"vmess://", readVmessLink}};
constexpr Scheme kShadowsocks[] = {{"ss://", readShadowsocksLink}};
constexpr Scheme kHysteria[] = {{"hysteria2://", readHysteria2Link}, {"hy2://", readHysteria2Link}};

// Links are written in lower case nearly always: an exact comparison first,
// the case-folding one only when that fails.
template <size_t N>
ShareLinkReader Find(const Scheme (&schemes)[N], std::string_view line) {
  for (const Scheme& s : schemes) {
    if (line.starts_with(s.prefix)) return s.read;
  }
  for (const Scheme& s : schemes) {
    if (HasPrefixFoldASCII(line, s.prefix)) return s.read;
  }
  return nullptr;
}

}  // namespace

ShareLinkReader shareLinkReaderFor(std::string_view line) {
  if (line.empty()) return nullptr;
  switch (line[0] | 0x20) {
    case 't':
      return Find(kTrojan, line);
    case 'v':
      return Find(kVless, line);
    case 's':
      return Find(kShadowsocks, line);
    case 'h':
      return Find(kHysteria, line);
    default:
      return nullptr;
  }
}

std::string readAdmitted(ShareLinkReader read, std::string_view link, Node& node) {
  if (!read(link, node)) return std::string(kUnreadableLink);
  return AdmitNode(node);
}

std::optional<Node> readOneLink(ShareLinkReader read, std::string_view link) {
  std::optional<Node> out(std::in_place);
  if (!readAdmitted(read, link, *out).empty()) return std::nullopt;
  return out;
}

}  // namespace korvale
