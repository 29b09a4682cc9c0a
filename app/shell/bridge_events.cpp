#include "app/shell/bridge_events.h"

#include "internal/core/model/model_json.h"

namespace korvale {

using nlohmann::json;

json StatusEventJson(const StatusSnapshot& s) {
  ojson j;
  j["status"] = ConnectionStatusName(s.status);
  j["nodeID"] = s.nodeID;
  j["error"] = s.error;
  j["connectionHint"] = s.hint;
  j["autoNodeID"] = s.autoNodeID;
  j["elevated"] = s.helper == HelperState::kWorking;
  j["helperMismatch"] = s.helper == HelperState::kMismatch;
  j["helperStopped"] = s.helper == HelperState::kStopped;
  j["progress"] = s.progress;
  j["notice"] = s.notice;
  return json(j);
}

json SubscriptionEventJson(const SubscriptionsSnapshot& subscriptions) {
  ojson list = ojson::array();
  for (const Subscription& sub : subscriptions.subscriptions) list.push_back(ToViewJson(sub));
  ojson j;
  j["subscriptions"] = std::move(list);
  j["skippedNotice"] = subscriptions.skippedNotice;
  return json(j);
}

json LatencyEventJson(const LatencySnapshot& latency) {
  json j;
  j["latencies"] = json::object();
  for (const auto& [id, ms] : latency.latencies) j["latencies"][id] = ms;
  j["latencyFailures"] = json::object();
  for (const auto& [id, why] : latency.failures) j["latencyFailures"][id] = why;
  return j;
}

void BridgeEvents::OnStatus(const StatusSnapshot& status) {
  shell_.EmitEvent("status", StatusEventJson(status));
}

void BridgeEvents::OnSubscriptions(const SubscriptionsSnapshot& subscriptions) {
  shell_.EmitEvent("subscription", SubscriptionEventJson(subscriptions));
}

void BridgeEvents::OnSettings(const Settings& settings) {
  shell_.EmitEvent("settings", json(ToJson(settings)));
}

void BridgeEvents::OnLatency(const LatencySnapshot& latency) {
  shell_.EmitEvent("latency", LatencyEventJson(latency));
}

void BridgeEvents::OnTraffic(const LiveTraffic& live) {
  shell_.EmitEvent("traffic", json(ToJson(live)));
}

}  // namespace korvale
