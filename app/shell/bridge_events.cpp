#include "app/shell/bridge_events.h"

#include "app/shell/bridge.h"
#include "internal/core/base/json_text.h"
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

std::string SubscriptionEventText(const SubscriptionsSnapshot& subscriptions) {
  // The two members in key order, as the tree's dump has them.
  std::string out = "{\"skippedNotice\":";
  AppendJsonString(out, subscriptions.skippedNotice, LineSeparators::kEscape);
  out += ",\"subscriptions\":[";
  for (size_t i = 0; i < subscriptions.subscriptions.size(); ++i) {
    if (i > 0) out += ',';
    AppendViewText(out, subscriptions.subscriptions[i]);
  }
  out += "]}";
  return out;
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
  shell_.EmitEvent("status", EventPayloadText(StatusEventJson(status)));
}

void BridgeEvents::OnSubscriptions(const SubscriptionsSnapshot& subscriptions) {
  shell_.EmitEvent("subscription", SubscriptionEventText(subscriptions));
}

void BridgeEvents::OnSettings(const Settings& settings) {
  shell_.EmitEvent("settings", EventPayloadText(json(ToJson(settings))));
}

void BridgeEvents::OnLatency(const LatencySnapshot& latency) {
  shell_.EmitEvent("latency", EventPayloadText(LatencyEventJson(latency)));
}

void BridgeEvents::OnTraffic(const LiveTraffic& live) {
  shell_.EmitEvent("traffic", EventPayloadText(json(ToJson(live))));
}

}  // namespace korvale
