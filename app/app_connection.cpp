// Connecting and disconnecting: the node, the helper check with its install
// prompt, the engine, and the system proxy (or TUN).
#include <optional>

#include "app/app.h"
#include "app/core_failure_text.h"
#include "internal/core/base/log.h"

namespace korvale {
namespace {

constexpr const char* kInstallLabel = "安装";
constexpr const char* kCancelLabel = "取消";

// The question names what the failed ping found: no helper, a helper of
// another version, or one that answers wrongly.
QuestionDialog installPrompt(const Error& ping) {
  QuestionDialog d;
  d.title = "安装网络组件";
  if (ping.is(ErrorKind::kNotInstalled)) {
    d.message =
        "云梭需要安装一次网络组件，用于启动代理内核和设置系统代理。安装过程会请求管理员授权。";
  } else if (ping.is(ErrorKind::kVersionMismatch)) {
    d.message = "网络组件版本不匹配，需要更新。安装过程会请求管理员授权。";
  } else {
    d.message = "网络组件需要更新或修复。安装过程会请求管理员授权。";
  }
  d.buttons = {kInstallLabel, kCancelLabel};
  d.defaultButton = kInstallLabel;
  d.cancelButton = kCancelLabel;
  return d;
}

}  // namespace

std::string ChosenNodeID(const State& s) {
  const std::string& selected = s.Settings.SelectedNodeID;
  if (FindNode(s, selected) != nullptr) return selected;
  if (FindSubscription(s, AutoSelectSubscriptionID(selected)) != nullptr) return selected;
  for (const Subscription& sub : s.Subscriptions) {
    if (!sub.Nodes.empty()) return NodeID(sub, sub.Nodes.front());
  }
  return "";
}

Status App::ensureHelper(bool prompt) {
  const HelperState known = helperState();
  auto ping = helper_.Ping();
  noteHelper(ping);
  if (ping.ok()) return Status::Ok();
  const bool notInstalled = ping.error().is(ErrorKind::kNotInstalled);
  if (notInstalled && silentHelperState() == HelperState::kStopped) {
    // Installing again would not help a helper that is starting again. When
    // App's own pings already found it silent, waiting would only hold the
    // page: the watch tells when it answers.
    if (known == HelperState::kStopped) return Error(kHelperSilentConnectText);
    LogLine("网络组件已安装但没有响应，等待它重新启动");
    setProgress(kHelperWaitProgress);
    const bool answered = waitForHelper();
    setProgress("");
    if (answered) return Status::Ok();
    return Error(kHelperSilentConnectText);
  }
  Shell* ctx = context();
  if (!prompt || ctx == nullptr) return ping.error();
  auto answer = ctx->AskQuestion(installPrompt(ping.error()));
  if (!answer.ok()) return Error("无法显示安装提示：" + answer.error().text());
  if (*answer == kInstallLabel) return installHelper();
  return Error("已取消安装网络组件", ErrorKind::kCanceled);
}

Status App::Connect() {
  resumeWhenHelperAnswers_ = false;  // the user's own connect, or the automatic one itself
  const uint64_t gen = connectionGeneration();
  const std::optional<std::string> refused =
      store_->Read([](const State& s) -> std::optional<std::string> {
        const std::string chosen = ChosenNodeID(s);
        if (chosen.empty()) return "请先选择一个节点";
        // Said before anything starts: no connect can come of it.
        if (const Subscription* sub = FindSubscription(s, AutoSelectSubscriptionID(chosen));
            sub != nullptr && !HasAutoSelectNode(*sub)) {
          return NoAutoSelectNodeText(*sub);
        }
        return std::nullopt;
      });
  if (refused) return fail(*refused);
  if (Status st = ensureHelper(true); !st.ok()) return fail(st.error().text());

  // One connection command at a time. A Disconnect does not wait for this
  // lane to bump the generation, so a connect it overtook notices below,
  // undoes what it started and leaves the status to the Disconnect.
  std::lock_guard lane(connectionLane_);
  if (!setStatusFor(gen, ConnectionStatus::kConnecting, "")) return Status::Ok();
  // Read after "connecting" is shown: a change saved from now on sees the
  // connect under way and restarts it (saveSettingsAndReconnect).
  // The chosen node (or the subscription of an automatic choice) and the
  // settings, without a copy of every subscription.
  struct Chosen {
    std::string nodeID;
    std::optional<Subscription> autoSub;
    std::optional<Node> node;
    Settings settings;
  };
  const Chosen chosen = store_->Read([](const State& s) {
    Chosen c{ChosenNodeID(s), std::nullopt, std::nullopt, s.Settings};
    if (const Subscription* sub = FindSubscription(s, AutoSelectSubscriptionID(c.nodeID))) {
      c.autoSub = *sub;
    } else if (const Node* n = FindNode(s, c.nodeID)) {
      c.node = *n;
    }
    return c;
  });
  const Subscription* autoSub = chosen.autoSub ? &*chosen.autoSub : nullptr;
  const Node* node = chosen.node ? &*chosen.node : nullptr;
  if (autoSub == nullptr && node == nullptr) return failConnectFor(gen, "请先选择一个节点");
  const Settings& settings = chosen.settings;
  Status started = Status::Ok();
  if (autoSub != nullptr) {
    Logf("连接：node=自动选择 subscription={} nodes={} mode={} tun={}", autoSub->ID,
         autoSub->Nodes.size(), settings.Mode, settings.UseTUN);
    started = startGroupFor(*autoSub, settings);
  } else {
    Logf("连接：node={} protocol={} address={} mode={} tun={}", node->Name, node->Protocol,
         node->Address(), settings.Mode, settings.UseTUN);
    started = engine_->Start(*node, settings);
  }
  if (overtaken(gen)) return undoOvertakenConnect();
  if (!started.ok()) {
    Logf("内核启动失败：{}", WithoutControlCharacters(started.error().text()));
    const std::string text = CoreStartFailureText(started.error().text(), settings);
    setStatusFor(gen, ConnectionStatus::kError, text);
    return Error(text, started.error().kind());
  }
  Logf("内核已就绪：clash=127.0.0.1:{}", options_.engine.clashPort);

  if (settings.UseTUN) {
    // A TUN configuration opens no mixed port: leave no system proxy pointing at it.
    if (Status st = helper_.ProxyOff(); !st.ok()) {
      Logf("清理系统代理失败：{}", st.error().text());
    }
    if (overtaken(gen)) return undoOvertakenConnect();
    LogLine("TUN 模式已接管全部流量");
  } else {
    Status st = helper_.ProxyOn();
    // A "stop" that overtook the switch-on either came first (the helper
    // refused: no core) or restores it after; either way, nothing is left on.
    if (overtaken(gen)) return undoOvertakenConnect();
    if (!st.ok()) {
      Logf("设置系统代理失败：{}", st.error().text());
      engine_->Stop();  // no core without the system proxy pointing at it
      const std::string text = "设置系统代理失败：" + st.error().text();
      setStatusFor(gen, ConnectionStatus::kError, text);
      return Error(text);
    }
    Logf("系统代理已设置：127.0.0.1:{}", kMixedPort);
  }
  // An automatic choice's group tests its nodes itself.
  if (setStatusFor(gen, ConnectionStatus::kConnected, "") && autoSub == nullptr) {
    startNodeCheck(chosen.nodeID, settings.LatencyTestURL);
  }
  return Status::Ok();
}

Status App::Disconnect() {
  LogLine("断开连接");
  resumeWhenHelperAnswers_ = false;
  {
    std::lock_guard lock(mu_);
    ++connectionGen_;  // a connect under way is overtaken from here on
  }
  // Also ends a start under way, so the lane below is free soon. Always
  // tells the helper "stop", also when nothing runs.
  const bool restorePending = engine_->Stop();
  // Wait for an overtaken connect to have undone its start: when this
  // returns (the shutdown hook included), nothing it began is left running.
  std::lock_guard lane(connectionLane_);
  {
    std::lock_guard lock(mu_);
    live_ = LiveTraffic{};
  }
  setStatus(ConnectionStatus::kDisconnected, restorePending ? kProxyRestorePendingText : "");
  return Status::Ok();
}

uint64_t App::connectionGeneration() {
  std::lock_guard lock(mu_);
  return connectionGen_;
}

bool App::overtaken(uint64_t gen) { return connectionGeneration() != gen; }

bool App::setStatusFor(uint64_t gen, ConnectionStatus status, const std::string& errText) {
  {
    std::lock_guard lock(mu_);
    if (connectionGen_ != gen) return false;
    status_ = status;
    errMsg_ = errText;
  }
  publishStatus();
  return true;
}

Status App::failConnectFor(uint64_t gen, const std::string& text) {
  Logf("操作失败：{}", text);
  setStatusFor(gen, ConnectionStatus::kDisconnected, text);
  return Error(text);
}

void App::repairLeftoverProxy() {
  // In the lane: a Connect that began meanwhile is either finished (and then
  // connected) or waits until this is done.
  std::lock_guard lane(connectionLane_);
  if (connectionWanted()) return;
  auto info = helper_.Ping();
  noteHelper(info);  // the first the page hears of the helper
  if (!info.ok() || !info->ProxyBackup || info->Running) return;
  LogLine("检测到残留的系统代理设置，开始恢复");
  if (Status st = helper_.ProxyOff(); !st.ok()) {
    Logf("恢复系统代理失败：{}", st.error().text());
  }
}

Status App::undoOvertakenConnect() {
  LogLine("连接已被断开操作取代，撤销本次连接");
  // REQUIRES: the lane held. The run is this connect's own; the helper's
  // "stop" also restores a proxy switched on meanwhile.
  engine_->Stop();
  return Status::Ok();
}

}  // namespace korvale
