// The application's side of the helper control protocol: one connection to
// the helper's Unix socket per request, one JSON line out, one JSON value back,
// failures turned into the texts the user sees.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/link/helper_protocol.h"
#include "internal/core/model/models.h"

namespace korvale {

// Every failure to connect to the helper socket yields this value. Recognise
// it by its kind (ErrorKind::kNotInstalled), never by its text.
inline const Error errNotInstalled("网络组件未安装", ErrorKind::kNotInstalled);

// Time limits of the client. The defaults are the product's; tests shorten them.
struct HelperClientOptions {
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds pingDeadline{3000};
  std::chrono::milliseconds startDeadline{25000};
  std::chrono::milliseconds stopDeadline{10000};
  std::chrono::milliseconds proxyDeadline{30000};
};

// Holds no connection and no state besides its path and limits: every call
// opens and closes its own connection, so one client may be used from any
// number of threads at once. Every call blocks the calling thread.
class HelperClient {
 public:
  explicit HelperClient(std::string path = kHelperSocketPath, HelperClientOptions options = {})
      : Path(std::move(path)), options_(options) {}

  std::string Path;

  // "ping"; fails unless the helper speaks protocol 1
  // ("网络组件版本不匹配（%d），请重新安装", kind kVersionMismatch).
  Result<HelperResponse> Ping() const;
  // True exactly when Ping succeeds.
  bool Available() const;
  // "start" with both records; on success the response carries PID and Secret.
  Result<HelperResponse> Start(const Node& node, const Settings& settings) const;
  // "start" of an automatic choice: the core's group of those of `group` it
  // accepts (BuildGroupConfig); as Start otherwise. REQUIRES: group not empty.
  Result<HelperResponse> StartGroup(const std::vector<Node>& group, const Settings& settings) const;
  // "stop"; an unreachable helper (errNotInstalled) counts as success (an
  // empty ok answer). The answer's ProxyBackup: the helper could not restore
  // the system proxy in time and keeps retrying.
  Result<HelperResponse> Stop() const;
  // "proxy_on"; every error returned unchanged.
  Status ProxyOn() const;
  // "proxy_off"; an unreachable helper counts as success.
  Status ProxyOff() const;

  // "watch": blocks for the life of the watch connection and always returns an
  // error when it ends: errNotInstalled when it cannot connect; the helper's
  // text (possibly empty) when it refuses; kCanceled when `cancel` was
  // requested (the connection is then shut down at once, without waiting for
  // any read to time out); "网络组件连接已断开" when the helper closed it.
  // `deadline`, when given, bounds the whole watch.
  Error Watch(StopToken cancel,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

  // One request with one overall deadline for writing and reading; the raw
  // exchange behind the commands above.
  Result<HelperResponse> call(HelperCommand cmd, const Node* node, const Settings* settings,
                              std::chrono::milliseconds deadline) const;
  Result<HelperResponse> call(const HelperRequest& req, std::chrono::milliseconds deadline) const;

 private:
  HelperClientOptions options_;
};

HelperClient NewHelperClient(std::string socketPath = kHelperSocketPath);

}  // namespace korvale
