// The commands that change the stored state: the subscription link and its
// refresh, the selected node, the routing mode and the other settings.

#include "app/app.h"
#include "app/link_text.h"
#include "internal/core/base/log.h"
#include "internal/core/base/text_util.h"

namespace korvale {
namespace {

bool validMode(const std::string& mode) {
  return mode == "rule" || mode == "global" || mode == "direct";
}

}  // namespace

Status App::SetSubscriptionURL(const std::string& link) {
  const std::string trimmed = std::string(TrimSpace(link));
  if (trimmed.empty()) return fail("订阅地址不能为空");
  // Downloaded first: a mistyped link (404, refused, a web page, empty, a
  // stalled server) must not replace the one that works.
  return downloadSubscription(trimmed, /*saveLink=*/true);
}

Status App::RefreshSubscription() {
  const State snap = store_->Snapshot();
  const std::string link = std::string(TrimSpace(CurrentSubscription(snap).URL));
  if (link.empty()) return fail("请先填写订阅地址");
  return downloadSubscription(link, /*saveLink=*/false);
}

Status App::CancelRefresh() {
  std::vector<std::shared_ptr<StopSource>> downloads;
  {
    std::lock_guard lock(mu_);
    downloads = downloads_;
  }
  if (!downloads.empty()) LogLine("取消更新订阅");
  for (const auto& d : downloads) d->request_stop();
  return Status::Ok();
}

Result<ParsedSubscription> App::fetchCancellable(const std::string& link, bool& canceled) {
  auto stop = std::make_shared<StopSource>();
  {
    std::lock_guard lock(mu_);
    downloads_.push_back(stop);
  }
  Result<ParsedSubscription> parsed = [&] {
    StopCallback onQuit(quitting_.get_token(), [&stop] { stop->request_stop(); });
    FetchOptions fetch = options_.fetch;
    fetch.stop = stop->get_token();
    return FetchSubscription(link, fetch);
  }();
  {
    std::lock_guard lock(mu_);
    std::erase(downloads_, stop);
  }
  canceled = !parsed.ok() && stop->stop_requested() && !quitting_.stop_requested();
  return parsed;
}

Status App::downloadSubscription(const std::string& link, bool saveLink) {
  // Only the host: the path and query carry the user's access token.
  Logf("更新订阅：host={}", linkHostForLog(link));
  bool canceled = false;
  auto parsed = fetchCancellable(link, canceled);
  if (canceled) {
    LogLine("更新订阅已取消");
    return Error(kRefreshCanceled, ErrorKind::kCanceled);
  }
  if (!parsed.ok()) {
    std::string text = redactLink(parsed.error().text(), link);
    Logf("更新订阅失败：{}", text);
    if (saveLink) text = "新的订阅链接没有保存：" + text;
    return fail(text);
  }
  Logf("更新订阅成功：节点数={} 名称={}", parsed->Nodes.size(), parsed->Name);
  const std::string skipped = SkippedNotice(parsed->Skipped);
  if (!skipped.empty()) Logf("{}", skipped);

  const std::string name = parsed->Name.empty() ? linkHost(link) : parsed->Name;
  const Time now = Time::Now();
  Status st = store_->Update([&](State& s) {
    Subscription& sub = CurrentSubscription(s);
    if (saveLink) sub.URL = link;
    sub.Nodes = parsed->Nodes;
    sub.Name = name;
    sub.LastUpdated = now;
    sub.Quota = parsed->HasUsage ? parsed->Quota : Quota{};
    if (FindNode(s, s.Settings.SelectedNodeID) == nullptr) {
      s.Settings.SelectedNodeID = sub.Nodes.empty() ? "" : NodeID(sub, sub.Nodes.front());
    }
    return Status::Ok();
  });
  if (!st.ok()) return fail(st.error().text());
  {
    std::lock_guard lock(mu_);
    errMsg_.clear();
    latencies_.clear();  // measurements of the old list
    latencyFailures_.clear();
    skippedNotice_ = skipped;
  }
  publishSubscriptions();
  publishSettings();  // the selection may have moved to the new list
  publishLatency();
  publishStatus();
  return Status::Ok();
}

Status App::SelectNode(const std::string& id) {
  const State snap = store_->Snapshot();
  if (const Subscription* sub = FindSubscription(snap, AutoSelectSubscriptionID(id))) {
    if (!HasAutoSelectNode(*sub)) return fail(NoAutoSelectNodeText(*sub));
  } else if (FindNode(snap, id) == nullptr) {
    return fail("节点不存在");
  }
  return saveSettingsAndReconnect([&](Settings& settings) { settings.SelectedNodeID = id; });
}

Status App::SetMode(const std::string& mode) {
  if (!validMode(mode)) return fail("无效的分流模式");
  return saveSettingsAndReconnect([&](Settings& settings) { settings.Mode = mode; });
}

Status App::UpdateSettings(const SettingsPatch& patch) {
  const bool restart = patch.restartsConnection();
  Status st = store_->Update([&](State& s) {
    ApplySettingsPatch(patch, s.Settings);
    // The login item follows at once, before the state is saved.
    if (patch.AutoStart) (void)SetAutoStart(*patch.AutoStart, options_.launchAgent);
    return Status::Ok();
  });
  if (!st.ok()) return fail(st.error().text());
  // Asked after the save: a connect that reads the settings later already
  // has the change, one that read them earlier shows "connecting" by now.
  if (restart && connectionWanted()) {
    if (Status r = reconnect(); !r.ok()) return r;
  }
  publishSettings();
  return Status::Ok();
}

Status App::saveSettingsAndReconnect(const std::function<void(Settings&)>& edit) {
  Status st = store_->Update([&](State& s) {
    edit(s.Settings);
    return Status::Ok();
  });
  if (!st.ok()) return fail(st.error().text());
  if (connectionWanted()) {
    if (Status r = reconnect(); !r.ok()) return r;
  }
  publishSettings();
  publishStatus();  // the selected node is the status's
  return Status::Ok();
}

bool App::connectionWanted() {
  {
    std::lock_guard lock(mu_);
    if (status_ == ConnectionStatus::kConnecting || status_ == ConnectionStatus::kConnected) {
      return true;
    }
  }
  return engine_->Running();
}

// With a live run the new configuration takes the running core's place in
// one "start": the helper switches cores without letting traffic past the
// tunnel meanwhile, which a "stop" first would do. Without one (a connect
// under way, a run that just ended) the connection is begun afresh.
Status App::reconnect() {
  if (engine_->Running()) {
    replacingRun_ = true;
    Status st = Connect();
    replacingRun_ = false;
    return st;
  }
  if (Status st = Disconnect(); !st.ok()) return st;
  return Connect();
}

}  // namespace korvale
