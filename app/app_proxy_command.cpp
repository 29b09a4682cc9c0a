// The terminal's proxy command: what a user pastes into a shell so that the
// programs started there (curl, git, package managers) use the running core,
// which only the system proxy settings would otherwise reach.
#include <fmt/format.h>

#include "app/app.h"
#include "internal/core/base/log.h"

namespace korvale {

std::string TerminalProxyCommand(int64_t port) {
  // HTTP for both schemes (the mixed inbound speaks HTTP CONNECT for https),
  // SOCKS5 for whatever reads all_proxy.
  return fmt::format(
      "export http_proxy=http://127.0.0.1:{0} https_proxy=http://127.0.0.1:{0} "
      "all_proxy=socks5://127.0.0.1:{0}",
      port);
}

Status App::CopyProxyCommand() {
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    connected = status_ == ConnectionStatus::kConnected;
  }
  if (!connected) return fail("未连接，连接后才能复制终端代理命令");
  // In TUN mode there is no mixed inbound, and the tunnel carries a
  // terminal's traffic anyway.
  if (store_->Snapshot().Settings.UseTUN) return fail("TUN 模式已接管全部流量，终端无需设置代理");
  Shell* ctx = context();
  if (ctx == nullptr) return fail("无法复制终端代理命令：窗口尚未就绪");
  if (Status st = ctx->CopyText(TerminalProxyCommand(kMixedPort)); !st.ok()) {
    return fail("无法复制终端代理命令：" + st.error().text());
  }
  LogLine("已复制终端代理命令");
  return Status::Ok();
}

}  // namespace korvale
