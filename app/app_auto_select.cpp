// A subscription's automatic choice: the core's urltest group of its nodes,
// and what the group reports while it runs (the node in use, its figures).
#include <charconv>

#include <fmt/format.h>

#include "app/app.h"
#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/log.h"
#include "internal/core/coreconfig/config.h"
#include "internal/core/latency/probe_nodes.h"

namespace korvale {
namespace {

// The most nodes an automatic choice takes: the group tests each once a
// minute, and the start request carries them all (kMaxRequestBytes).
constexpr size_t kMaxGroupNodes = 1000;

// The index a member tag ProbeTag(i) names; nullopt for any other text.
std::optional<size_t> memberIndex(const std::string& tag) {
  constexpr std::string_view kPrefix = "node-";
  if (tag.size() <= kPrefix.size() || tag.compare(0, kPrefix.size(), kPrefix) != 0) {
    return std::nullopt;
  }
  size_t i = 0;
  const char* first = tag.data() + kPrefix.size();
  const char* last = tag.data() + tag.size();
  auto [end, ec] = std::from_chars(first, last, i);
  if (ec != std::errc() || end != last || ProbeTag(i) != tag) return std::nullopt;
  return i;
}

}  // namespace

bool HasAutoSelectNode(const Subscription& sub) {
  for (const Node& n : sub.Nodes) {
    Node admitted = n;
    if (AdmitNode(admitted).empty()) return true;
  }
  return false;
}

std::string NoAutoSelectNodeText(const Subscription& sub) {
  if (sub.Nodes.empty()) return "这个订阅还没有节点，无法自动选择";
  return "这个订阅里没有内核能用的节点，无法自动选择";
}

Status App::startGroupFor(const Subscription& sub, Settings settings) {
  ProbeNodes pick = SelectProbeNodes(sub.Nodes);
  if (pick.nodes.empty()) return Error(NoAutoSelectNodeText(sub));
  if (pick.nodes.size() > kMaxGroupNodes) {
    return Error(fmt::format("这个订阅有 {} 个节点，自动选择最多支持 {} 个，请手动选择节点",
                             pick.nodes.size(), kMaxGroupNodes));
  }
  auto url = NormalizeLatencyTestURL(settings.LatencyTestURL);
  if (!url.ok()) return url.error();
  settings.LatencyTestURL = *url;
  {
    std::lock_guard lock(mu_);
    autoRun_ = sub;
    autoRun_.Nodes = pick.nodes;
    autoNodeID_.clear();
    autoNode_.reset();
  }
  return engine_->StartGroup(std::move(pick.nodes), settings);
}

void App::onGroup(const GroupSample& sample) {
  bool nodeChanged = false;
  std::string inUse;
  {
    std::lock_guard lock(mu_);
    const auto now = memberIndex(sample.now);
    if (now && *now < autoRun_.Nodes.size()) {
      const Node& node = autoRun_.Nodes[*now];
      std::string id = NodeID(autoRun_, node);
      if (id != autoNodeID_) {
        autoNodeID_ = std::move(id);
        autoNode_ = node;
        inUse = node.Name;
        nodeChanged = true;
      }
    }
    if (sample.tested) {
      // The core's own figures; a node without one failed its last test or
      // a dial since, and an older figure of ours would say otherwise.
      for (size_t i = 0; i < autoRun_.Nodes.size(); ++i) {
        const std::string id = NodeID(autoRun_, autoRun_.Nodes[i]);
        if (auto it = sample.delays.find(ProbeTag(i)); it != sample.delays.end()) {
          latencies_[id] = it->second;
          latencyFailures_.erase(id);
        } else {
          latencies_.erase(id);
        }
      }
    }
  }
  if (nodeChanged) {
    Logf("自动选择：当前节点 {}", inUse);
    publishStatus();
  }
  if (sample.tested) publishLatency();
}

}  // namespace korvale
