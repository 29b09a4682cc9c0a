// Connecting and disconnecting: the node, the helper check with its install
// prompt, the engine, and the system proxy (or TUN).
#include "app/app.h"
#include "internal/core/base/log.h"

namespace korvale {
namespace {

constexpr const char* kInstallLabel = "安装";
constexpr const char* kCancelLabel = "取消";

// The selected node, else the first; nullopt when the list is empty.
std::optional<Node> selectedNode(const State& s) {
  for (const Node& n : s.Nodes) {
    if (n.ID() == s.Settings.SelectedNodeID) return n;
  }
  if (s.Nodes.empty()) return std::nullopt;
  return s.Nodes.front();
}

QuestionDialog installPrompt(bool notInstalled) {
  QuestionDialog d;
  d.title = "安装网络组件";
  d.message =
      notInstalled
          ? "云梭需要安装一次网络组件，用于启动代理内核和设置系统代理。安装过程会请求管理员授权。"
          : "网络组件需要更新或修复。安装过程会请求管理员授权。";
  d.buttons = {kInstallLabel, kCancelLabel};
  d.defaultButton = kInstallLabel;
  d.cancelButton = kCancelLabel;
  return d;
}

}  // namespace

Status App::ensureHelper(bool prompt) {
  auto ping = helper_.Ping();
  if (ping.ok()) return Status::Ok();
  const bool notInstalled = ping.error().is(ErrorKind::kNotInstalled);
  Shell* ctx = context();
  if (!prompt || ctx == nullptr) return ping.error();
  auto answer = ctx->AskQuestion(installPrompt(notInstalled));
  if (!answer.ok()) return Error("无法显示安装提示：" + answer.error().text());
  if (*answer == kInstallLabel) return installHelper();
  return Error("已取消安装网络组件", ErrorKind::kCanceled);
}

Status App::Connect() {
  const State snap = store_->Snapshot();
  auto node = selectedNode(snap);
  if (!node) return fail("请先选择一个节点");
  if (Status st = ensureHelper(true); !st.ok()) return fail(st.error().text());

  const Settings& settings = snap.Settings;
  Logf("连接：node={} protocol={} address={} mode={} tun={}", node->Name, node->Protocol,
       node->Address(), settings.Mode, settings.UseTUN);
  setStatus("connecting", "");

  if (Status st = engine_->Start(*node, settings); !st.ok()) {
    Logf("内核启动失败：{}", st.error().text());
    setStatus("error", st.error().text());
    return st.error();
  }
  Logf("内核已就绪：clash=127.0.0.1:{}", options_.engine.clashPort);

  if (settings.UseTUN) {
    // A TUN configuration opens no mixed port: leave no system proxy pointing at it.
    if (Status st = helper_.ProxyOff(); !st.ok()) {
      Logf("清理系统代理失败：{}", st.error().text());
    }
    LogLine("TUN 模式已接管全部流量");
  } else {
    if (Status st = helper_.ProxyOn(); !st.ok()) {
      Logf("设置系统代理失败：{}", st.error().text());
      engine_->Stop();  // no core without the system proxy pointing at it
      const std::string text = "设置系统代理失败：" + st.error().text();
      setStatus("error", text);
      return Error(text);
    }
    Logf("系统代理已设置：127.0.0.1:{}", kMixedPort);
  }
  setStatus("connected", "");
  return Status::Ok();
}

Status App::Disconnect() {
  LogLine("断开连接");
  engine_->Stop();  // always tells the helper "stop", also when nothing runs
  {
    std::lock_guard lock(mu_);
    live_ = TrafficInfo{};
  }
  setStatus("disconnected", "");
  return Status::Ok();
}

}  // namespace korvale
