// What App tells its front ends, as typed snapshots: one record per kind of
// change, each sent once when that part changes. The page bridge turns them
// into the page's events (app/shell/bridge_events.h); a native front end (a
// menu-bar item, say) can observe them as they are, without JSON.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/base/rfc3339.h"
#include "internal/core/model/models.h"

namespace korvale {

enum class ConnectionStatus { kDisconnected, kConnecting, kConnected, kError };

// "disconnected", "connecting", "connected", "error": the page's names.
std::string_view ConnectionStatusName(ConnectionStatus status);

// Whether a helper answers, as App last heard from its own pings: kStopped
// is installed (its socket's directory holds "allowed-uid") but silent.
enum class HelperState { kMissing, kWorking, kMismatch, kStopped };

// The connection: sent at every change of the status, its error text, the
// connected node's hint or the helper's state.
struct StatusSnapshot {
  ConnectionStatus status = ConnectionStatus::kDisconnected;
  // The node a connect uses (the selected one, else the first) by its
  // NodeID; "" and none without nodes.
  std::string nodeID;
  std::optional<Node> node;
  std::string error;  // the last command's or the run's failure, or ""
  std::string hint;   // while connected: the node failed its check ("已连接，但…")
  // While connected through an automatic choice (nodeID is AutoSelectID of
  // its subscription): the node in use, as the core's group reports it; ""
  // and none until it has reported one.
  std::string autoNodeID;
  std::optional<Node> autoNode;
  HelperState helper = HelperState::kMissing;
  std::string progress;  // while a connect waits for the helper: what it waits on
  std::string notice;    // while connected: the automatic connect's notice, or ""

  bool operator==(const StatusSnapshot&) const = default;
};

// The subscriptions (link, name, nodes, last update, quota): sent when a
// refresh or a new link changes them.
struct SubscriptionsSnapshot {
  std::vector<Subscription> subscriptions;
  // What the last refresh left out of the current one (SkippedNotice), or "".
  std::string skippedNotice;
};

// The delay figures of the nodes: sent when a measurement ends.
struct LatencySnapshot {
  std::map<std::string, int64_t> latencies;     // node ID -> milliseconds
  std::map<std::string, std::string> failures;  // node ID -> why its last test failed
};

// Receives App's snapshots. Calls come from any of App's threads (never with
// App's locks held), one at a time per change but possibly several changes
// at once: an observer guards its own state. The defaults ignore a kind.
class AppObserver {
 public:
  virtual ~AppObserver() = default;
  virtual void OnStatus(const StatusSnapshot& /*status*/) {}
  virtual void OnSubscriptions(const SubscriptionsSnapshot& /*subscriptions*/) {}
  // The settings, the selected node's NodeID included.
  virtual void OnSettings(const Settings& /*settings*/) {}
  virtual void OnLatency(const LatencySnapshot& /*latency*/) {}
  // The live rates and totals of the run, once a second while connected.
  virtual void OnTraffic(const LiveTraffic& /*live*/) {}
};

}  // namespace korvale
