// Which nodes a probe core is given: one node the core refuses must not stop
// the test of all the others, so such a node gets a failure of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/core/model/models.h"

namespace korvale {

// The failure text of a node the core does not take, in the user's words:
// "内核不接受此节点：" and the reason.
std::string CoreRefusedNode(const std::string& reason);

// The nodes a probe can be given: `nodes` are the ones the core accepts
// (AdmitNode), `positions` their places in the list they came from, and
// `refused` the places and failure texts (CoreRefusedNode) of the others.
struct ProbeNodes {
  std::vector<Node> nodes;
  std::vector<size_t> positions;
  std::vector<std::pair<size_t, std::string>> refused;
};
ProbeNodes SelectProbeNodes(const std::vector<Node>& list);

// From a probe core's start error (the core's "initialize outbound[N]: …"
// line), the index into `nodes` of the node it refused, with its failure
// text; nullopt when the error names no outbound of a node.
struct RefusedNode {
  size_t index;
  std::string why;
};
std::optional<RefusedNode> RefusedProbeNode(const std::string& error,
                                            const std::vector<Node>& nodes,
                                            const Settings& settings);

}  // namespace korvale
