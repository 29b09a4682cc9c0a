// The sing-box configuration document for one node and the user's settings.
#pragma once

#include <string>
#include <vector>

#include "internal/core/base/result.h"
#include "internal/core/model/models.h"

namespace korvale {

// The TUN interface's addresses in the document; the helper routes what the
// core's own rules miss by them.
inline constexpr const char* kTunInet4Address = "172.19.0.1/30";
inline constexpr const char* kTunInet6Address = "fdfe:dcba:9876::1/126";

// The whole document as JSON text (sorted keys, two-space indent, no final
// line break), or the builder's refusal (for instance "请先选择一个节点").
// Byte-identical for the same inputs.
Result<std::string> BuildConfig(const Node& node, const Settings& settings,
                                const std::string& ruleSetDir, const std::string& secret);

// The tag of the `index`-th node's outbound in a probe document and in the
// group of an automatic choice.
std::string ProbeTag(size_t index);

// How often the group of an automatic choice asks each of its nodes: one
// request per node per interval, the probe cost the user pays.
inline constexpr const char* kGroupTestInterval = "1m";

// The document of a subscription's automatic choice: BuildConfig's, except
// that "proxy" is the core's urltest group of those `nodes` the core accepts
// (AdmitNode; a refused one would stop the whole core), the i-th tagged
// ProbeTag(i), each with its detours. The group measures every node with one
// request to the delay test address (Settings::LatencyTestURL trimmed, or
// kDefaultLatencyTestURL when blank) every kGroupTestInterval and sends new
// connections through the fastest that answers. Error
// "没有内核能用的节点，无法自动选择" when it accepts none.
Result<std::string> BuildGroupConfig(const std::vector<Node>& nodes, const Settings& settings,
                                     const std::string& ruleSetDir, const std::string& secret);

// The text of BuildGroupConfig's error.
inline constexpr const char* kNoGroupNode = "没有内核能用的节点，无法自动选择";

// The document of a probe core, a short-lived core that only measures nodes:
// one outbound per node of `nodes`, each built exactly as BuildConfig builds
// the connection's proxy outbound and tagged ProbeTag(its index); no inbound;
// the domestic DNS server the outbounds resolve their servers with; outbound
// connections bound to the default physical interface, so that a TUN device
// of a running connection cannot capture them; and the Clash API on
// 127.0.0.1:`clashPort` with `secret`. A node without server or port gets no
// outbound (its index is listed in `skipped`). Of `settings` only
// AllowInsecure and UTLSEnabled count. Error "请先选择一个节点" when no node
// could be built.
// `outboundNodes` names, for each outbound of the document in order, the
// index of the node it belongs to (a node's detours follow its own outbound),
// so that the core's "initialize outbound[N]" names the node it refused.
struct ProbeDocument {
  std::string text;
  std::vector<size_t> skipped;
  std::vector<size_t> outboundNodes;
};
Result<ProbeDocument> BuildProbeConfig(const std::vector<Node>& nodes, const Settings& settings,
                                       int64_t clashPort, const std::string& secret);

}  // namespace korvale
