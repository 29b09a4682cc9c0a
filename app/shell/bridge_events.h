// The page bridge's observer of App: each snapshot becomes one page event,
// in the records' one JSON form (model_json.h), named and shaped so that the
// page merges it into its copy of the view:
//
//   event         payload
//   status        {"status", "nodeID", "error", "connectionHint", "autoNodeID", "elevated",
//                 "helperMismatch", "helperStopped", "progress", "notice"}
//   subscription  {"subscriptions": [...], "skippedNotice"}: each subscription in the view's
//                 form (ToViewJson: "id", "url", "name", "customName" when set, "nodes"
//                 with their "id", "lastUpdated", "quota", "displayName", "handAdded"),
//                 in the user's order; the view's "state.subscriptions"
//   settings      Settings object
//   latency       {"latencies", "latencyFailures"}
//   traffic       LiveTraffic object
#pragma once

#include "app/app_snapshots.h"
#include "app/shell/shell.h"

namespace korvale {

class BridgeEvents final : public AppObserver {
 public:
  // `shell` must outlive this observer.
  explicit BridgeEvents(Shell& shell) : shell_(shell) {}

  void OnStatus(const StatusSnapshot& status) override;
  void OnSubscriptions(const SubscriptionsSnapshot& subscriptions) override;
  void OnSettings(const Settings& settings) override;
  void OnLatency(const LatencySnapshot& latency) override;
  void OnTraffic(const LiveTraffic& live) override;

 private:
  Shell& shell_;
};

// The payloads, for the page's own tests of their shape.
nlohmann::json StatusEventJson(const StatusSnapshot& status);
nlohmann::json SubscriptionEventJson(const SubscriptionsSnapshot& subscriptions);
// What the subscription event sends: the text of SubscriptionEventJson's
// dump (Shell::EmitEvent's form), written without the tree.
std::string SubscriptionEventText(const SubscriptionsSnapshot& subscriptions);
nlohmann::json LatencyEventJson(const LatencySnapshot& latency);

}  // namespace korvale
