#include "internal/core/latency/probe_nodes.h"

#include <charconv>

#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/coreconfig/config.h"

namespace korvale {

std::string CoreRefusedNode(const std::string& reason) { return "内核不接受此节点：" + reason; }

ProbeNodes SelectProbeNodes(const std::vector<Node>& list) {
  ProbeNodes out;
  for (size_t i = 0; i < list.size(); ++i) {
    Node node = list[i];
    if (std::string why = AdmitNode(node); !why.empty()) {
      out.refused.emplace_back(i, CoreRefusedNode(why));
      continue;
    }
    out.nodes.push_back(list[i]);
    out.positions.push_back(i);
  }
  return out;
}

std::optional<RefusedNode> RefusedProbeNode(const std::string& error,
                                            const std::vector<Node>& nodes,
                                            const Settings& settings) {
  static constexpr std::string_view kMark = "outbound[";
  const size_t at = error.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  const char* first = error.data() + at + kMark.size();
  const char* last = error.data() + error.size();
  size_t outbound = 0;
  const auto [end, ec] = std::from_chars(first, last, outbound);
  if (ec != std::errc() || end == last || *end != ']') return std::nullopt;
  // The same document the probe core was given names each outbound's node.
  auto doc = BuildProbeConfig(nodes, settings, 0, "");
  if (!doc.ok() || outbound >= doc->outboundNodes.size()) return std::nullopt;
  std::string_view detail(end + 1, static_cast<size_t>(last - end - 1));
  if (detail.starts_with(":")) detail.remove_prefix(1);
  while (!detail.empty() && (detail.front() == ' ')) detail.remove_prefix(1);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' '))
    detail.remove_suffix(1);
  return RefusedNode{doc->outboundNodes[outbound], CoreRefusedNode(std::string(detail))};
}

}  // namespace korvale
