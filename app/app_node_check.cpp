// The check after connecting: does the node answer through the running core?
// The status stays "connected" either way; a node that does not answer shows
// a hint on the page and a line in the log, until the next successful check
// or the end of the connection.
#include "app/app.h"
#include "internal/core/base/log.h"

namespace korvale {

void App::startNodeCheck(const std::string& nodeID, const std::string& testURL) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    connectedNodeID_ = nodeID;
    generation = ++checkGeneration_;
  }
  std::lock_guard lock(checkMu_);
  // A check of an earlier run ends quickly: stopping that run cancelled it.
  if (checkTask_.joinable()) checkTask_.join();
  if (quitting_.stop_requested()) return;
  checkTask_ = std::thread([this, generation, url = testURL] { nodeCheck(generation, url); });
}

void App::nodeCheck(uint64_t generation, const std::string& testURL) {
  auto url = NormalizeLatencyTestURL(testURL);
  auto ms =
      url.ok() ? engine_->ProxyDelay(*url, options_.latencyLimit) : Result<int64_t>(url.error());
  if (!ms.ok() && ms.error().is(ErrorKind::kCanceled)) return;  // the run was stopped
  std::string hint;
  if (ms.ok()) {
    Logf("节点检查：delay={}ms", *ms);
  } else {
    hint = "已连接，但节点没有响应：" + ms.error().text();
    LogLine(hint);
  }
  {
    std::lock_guard lock(mu_);
    if (generation != checkGeneration_ || status_ != ConnectionStatus::kConnected)
      return;  // a later run's business
    if (connectionHint_ == hint) return;
    connectionHint_ = hint;
  }
  publishStatus();
}

void App::joinNodeCheck() {
  std::lock_guard lock(checkMu_);
  if (checkTask_.joinable()) checkTask_.join();
}

}  // namespace korvale
