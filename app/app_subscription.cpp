// The commands that change the stored state: the subscriptions (add, rename,
// remove, refresh, nodes added by hand), the selected node, the routing mode
// and the other settings.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "app/app.h"
#include "app/link_text.h"
#include "internal/core/base/log.h"
#include "internal/core/base/text_util.h"

namespace korvale {
namespace {

bool validMode(const std::string& mode) {
  return mode == "rule" || mode == "global" || mode == "direct";
}

// A paste of nodes that are all there already.
constexpr const char* kNothingNewText = "这些节点已经添加过了";

// The longest name the user may give a subscription, in characters.
constexpr size_t kMaxNameChars = 40;

size_t charCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;  // lead bytes only
  return n;
}

// Whether two links name the same subscription: the scheme and host are
// compared without case (they have none), the rest as written.
bool sameLink(std::string_view a, std::string_view b) {
  const auto split = [](std::string_view link) {
    const size_t scheme = link.find("://");
    const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t path = std::min(link.find_first_of("/?#", from), link.size());
    return std::pair{link.substr(0, path), link.substr(path)};
  };
  const auto [headA, restA] = split(a);
  const auto [headB, restB] = split(b);
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return restA == restB && std::equal(headA.begin(), headA.end(), headB.begin(), headB.end(),
                                      [&](char x, char y) { return lower(x) == lower(y); });
}

// How the user knows the subscription in a message: its name, else its host.
std::string nameForText(const Subscription& sub) {
  std::string name = DisplayName(sub);
  return name.empty() ? linkHost(sub.URL) : name;
}

// What a successful download brings into `sub`: the user's own name stays.
// The nodes are moved in: a large list costs a fifth of a second to copy.
void applyDownload(Subscription& sub, ParsedSubscription&& parsed, const Time& now) {
  sub.Nodes = std::move(parsed.Nodes);
  sub.Name = parsed.Name.empty() ? linkHost(sub.URL) : parsed.Name;
  if (sub.CustomName == sub.Name) sub.CustomName.clear();
  sub.LastUpdated = now;
  sub.Quota = parsed.HasUsage ? parsed.Quota : Quota{};
}

// Makes `s.Settings.SelectedNodeID` name a node (or a subscription's
// automatic choice) when it names none: the first node of the state, or ""
// without nodes.
void keepSelectionValid(State& s) { s.Settings.SelectedNodeID = ChosenNodeID(s); }

}  // namespace

Result<std::string> App::AddSubscription(const std::string& link) {
  const std::string trimmed = std::string(TrimSpace(link));
  if (trimmed.empty()) return fail("订阅地址不能为空");
  const std::optional<std::string> twin =
      store_->Read([&](const State& s) -> std::optional<std::string> {
        for (const Subscription& sub : s.Subscriptions) {
          if (sameLink(sub.URL, trimmed)) return nameForText(sub);
        }
        return std::nullopt;
      });
  if (twin) return fail("这个订阅已经添加过了：「" + *twin + "」");
  // Downloaded first: a mistyped link (404, refused, a web page, empty, a
  // stalled server) adds nothing.
  auto parsed = downloadSubscription(trimmed);
  if (!parsed.ok()) {
    if (parsed.error().is(ErrorKind::kCanceled)) return parsed.error();
    return fail("新的订阅没有添加：" + parsed.error().text());
  }
  const std::string skipped = SkippedNotice(parsed->Skipped);
  if (!skipped.empty()) Logf("{}", skipped);
  std::string id;
  Status st = store_->Update([&](State& s) -> Status {
    // The same link added twice at once: the second finds the first.
    for (const Subscription& sub : s.Subscriptions) {
      if (sameLink(sub.URL, trimmed))
        return Error("这个订阅已经添加过了：「" + nameForText(sub) + "」");
    }
    Subscription sub = NewSubscription(NextSubscriptionID(s));
    sub.URL = trimmed;
    applyDownload(sub, std::move(*parsed), Time::Now());
    id = sub.ID;
    s.Subscriptions.push_back(std::move(sub));
    keepSelectionValid(s);
    return Status::Ok();
  });
  if (!st.ok()) return fail(st.error().text());
  Logf("已添加订阅：id={} host={}", id, linkHostForLog(trimmed));
  {
    std::lock_guard lock(mu_);
    errMsg_.clear();
  }
  publishSubscriptionChange(skipped);
  return id;
}

Status App::RenameSubscription(const std::string& id, const std::string& name) {
  const std::string trimmed = std::string(TrimSpace(name));
  if (charCount(trimmed) > kMaxNameChars) {
    return fail("名称太长了，请不要超过 " + std::to_string(kMaxNameChars) + " 个字");
  }
  Status st = store_->Update([&](State& s) -> Status {
    Subscription* sub = FindSubscription(s, id);
    if (sub == nullptr) return Error("订阅不存在");
    // The provider's own name again when the user's matches it or is cleared.
    sub->CustomName = trimmed == sub->Name ? "" : trimmed;
    return Status::Ok();
  });
  if (!st.ok()) return fail(st.error().text());
  publishSubscriptions();
  return Status::Ok();
}

Status App::RemoveSubscription(const std::string& id) {
  bool found = false, holdsChosen = false;
  store_->Read([&](const State& s) {
    const Subscription* gone = FindSubscription(s, id);
    found = gone != nullptr;
    holdsChosen = found && SubscriptionOfNode(s, ChosenNodeID(s)) == gone;
  });
  if (!found) return fail("订阅不存在");
  // The connection through one of its nodes ends with it: its node is gone,
  // and moving to another provider's node unasked would surprise the user.
  if (holdsChosen && connectionWanted()) {
    LogLine("删除的订阅中有正在使用的节点，先断开连接");
    if (Status st = Disconnect(); !st.ok()) return st;
  }
  Status st = store_->Update([&](State& s) -> Status {
    std::erase_if(s.Subscriptions, [&](const Subscription& sub) { return sub.ID == id; });
    keepSelectionValid(s);
    return Status::Ok();
  });
  if (!st.ok()) return fail(st.error().text());
  Logf("已删除订阅：id={}", id);
  {
    std::lock_guard lock(mu_);
    errMsg_.clear();
  }
  publishSubscriptionChange("");
  return Status::Ok();
}

Status App::RefreshSubscription(const std::string& id) {
  // What the download needs of the subscription, not a copy of the state.
  struct Target {
    bool found = false, handAdded = false;
    std::string url, name;
  };
  const Target target = store_->Read([&](const State& s) {
    const Subscription* sub = FindSubscription(s, id);
    if (sub == nullptr) return Target{};
    return Target{true, IsHandAdded(*sub), sub->URL, nameForText(*sub)};
  });
  if (!target.found) return fail("订阅不存在");
  if (target.handAdded) return fail("手动添加的节点没有订阅链接，不需要更新");
  auto parsed = downloadSubscription(target.url);
  if (!parsed.ok()) {
    if (parsed.error().is(ErrorKind::kCanceled)) return parsed.error();
    return fail("「" + target.name + "」更新失败：" + parsed.error().text());
  }
  return storeRefresh(id, std::move(*parsed));
}

Status App::RefreshAllSubscriptions() {
  const std::vector<std::string> ids = store_->Read([](const State& s) {
    std::vector<std::string> out;
    for (const Subscription& sub : s.Subscriptions) {
      if (!IsHandAdded(sub)) out.push_back(sub.ID);
    }
    return out;
  });
  std::vector<std::string> failures;
  for (const std::string& id : ids) {
    Status st = RefreshSubscription(id);
    if (st.ok()) continue;
    if (st.error().is(ErrorKind::kCanceled)) return st;  // the user stopped them all
    failures.push_back(st.error().text());
  }
  if (failures.empty()) return Status::Ok();
  std::string text = failures.front();
  for (size_t i = 1; i < failures.size(); ++i) text += "；" + failures[i];
  return fail(text);
}

Result<int64_t> App::AddNodes(const std::string& text) {
  // What the user pasted is refused raw, without a view error: the page
  // shows it under the field, where the text can be corrected.
  if (TrimSpace(text).empty()) return Error("请先粘贴节点的分享链接");
  auto parsed = ParseSubscription(text, nullptr);
  if (!parsed.ok()) {
    // The readers speak of a subscription; here the user pasted the text.
    std::string why = parsed.error().text();
    const std::string_view none = "订阅中没有可用的节点";
    if (why.rfind(none, 0) == 0) why = "粘贴的内容里没有可用的节点" + why.substr(none.size());
    return Error("没有添加节点：" + why);
  }
  int64_t added = 0;
  Status st = store_->Update([&](State& s) -> Status {
    auto own = std::find_if(s.Subscriptions.begin(), s.Subscriptions.end(), IsHandAdded);
    if (own == s.Subscriptions.end()) {
      s.Subscriptions.push_back(NewSubscription(NextSubscriptionID(s)));
      own = s.Subscriptions.end() - 1;
    }
    for (const Node& n : parsed->Nodes) {
      const bool known = std::any_of(own->Nodes.begin(), own->Nodes.end(),
                                     [&](const Node& o) { return o.Key() == n.Key(); });
      if (known) continue;
      own->Nodes.push_back(n);
      ++added;
    }
    if (added == 0) return Error(kNothingNewText);
    own->LastUpdated = Time::Now();
    keepSelectionValid(s);
    return Status::Ok();
  });
  if (!st.ok()) {
    if (st.error().text() == kNothingNewText) return st.error();
    return fail(st.error().text());
  }
  Logf("手动添加节点：{} 个", added);
  {
    std::lock_guard lock(mu_);
    errMsg_.clear();
  }
  publishSubscriptionChange(SkippedNotice(parsed->Skipped));
  return added;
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

Result<ParsedSubscription> App::downloadSubscription(const std::string& link) {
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
    return Error(text);
  }
  Logf("更新订阅成功：节点数={} 名称={}", parsed->Nodes.size(), parsed->Name);
  return parsed;
}

Status App::storeRefresh(const std::string& id, ParsedSubscription parsed) {
  const std::string skipped = SkippedNotice(parsed.Skipped);
  if (!skipped.empty()) Logf("{}", skipped);
  const Time now = Time::Now();
  Status st = store_->Update([&](State& s) -> Status {
    Subscription* sub = FindSubscription(s, id);
    if (sub == nullptr) return Error("这个订阅已经删除");  // removed while downloading
    applyDownload(*sub, std::move(parsed), now);
    keepSelectionValid(s);
    return Status::Ok();
  });
  if (!st.ok()) return fail(st.error().text());
  {
    std::lock_guard lock(mu_);
    errMsg_.clear();
  }
  publishSubscriptionChange(skipped);
  return Status::Ok();
}

void App::publishSubscriptionChange(const std::string& skippedNotice) {
  // The one copy of the subscriptions this change makes: the event's.
  State snap = store_->Snapshot();
  // Every node's id at once: a look-up per figure (FindNode) made this
  // quadratic once a large list had been measured.
  std::unordered_set<std::string> listed;
  for (const Subscription& sub : snap.Subscriptions) {
    for (const Node& n : sub.Nodes) listed.insert(NodeID(sub, n));
  }
  {
    std::lock_guard lock(mu_);
    // Figures of nodes that are gone; those of the nodes kept stay.
    const auto gone = [&](const auto& e) { return !listed.contains(e.first); };
    std::erase_if(latencies_, gone);
    std::erase_if(latencyFailures_, gone);
    skippedNotice_ = skippedNotice;
  }
  publishSubscriptions(std::move(snap.Subscriptions));
  publishSettings();  // the selection may have moved
  publishLatency();
  publishStatus();
}

Status App::SelectNode(const std::string& id) {
  const std::optional<std::string> refused =
      store_->Read([&](const State& s) -> std::optional<std::string> {
        if (const Subscription* sub = FindSubscription(s, AutoSelectSubscriptionID(id))) {
          if (!HasAutoSelectNode(*sub)) return NoAutoSelectNodeText(*sub);
        } else if (FindNode(s, id) == nullptr) {
          return "节点不存在";
        }
        return std::nullopt;
      });
  if (refused) return fail(*refused);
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
