// Server: the helper's control server and core supervisor. It owns the control
// socket, the running core process with its log file, output tail and Clash
// API secret, the watcher count and the idle timer. One per helper process;
// it lives until the process ends (connection, reaper and timer tasks refer to
// it), and the process leaves through exit after Shutdown.
//
// Locks: op_ (the operation lock) serialises everything that changes the
// system: "start", "stop", "proxy_on", "proxy_off", the idle stop and the
// restore after an unexpected exit of the core. mu_ guards the fields below
// it. Order: op_ before mu_ before a tailBuffer's mutex; op_ is never requested
// while mu_ is held. "ping" and watch connections take only mu_.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/link/helper_protocol.h"
#include "internal/core/model/models.h"
#include "internal/helper/layout.h"
#include "internal/helper/proxy.h"
#include "internal/helper/refusal_log.h"
#include "internal/helper/tail_buffer.h"

namespace korvale::helper {

class CoreProcess;
class ExitSignal;
class LogFile;

class Server {
 public:
  // Reads "allowed-uid" of the layout's data directory.
  static Result<std::unique_ptr<Server>> NewServer(HelperLayout layout);
  ~Server();

  // Creates the directories, recovers from an earlier run, listens and
  // accepts; returns only with the error that ended accepting.
  Status Serve();
  // Stops the core, restores the system proxy, removes the socket. Waits for
  // an operation in progress. Called once, by the signal watcher.
  void Shutdown();

  const HelperLayout& layout() const { return layout_; }

 private:
  Server(HelperLayout layout, uint32_t allowedUID);

  // Control server.
  Result<int> listenControlSocket();
  // Runs recoverStale on a task of its own that holds op_; returns once it does.
  void startRecovery();
  Status acceptLoop(int lfd);
  bool authorised(int fd);  // the peer is root or the allowed user; else logged
  void handle(int fd);
  void respond(int fd, const HelperResponse& r);
  // The answer to each command; a route that holds its connection (watch)
  // goes on to watchConn once its answer is ok.
  struct Route {
    HelperCommand command;
    HelperResponse (Server::*answer)(const HelperRequest&);
    bool holdsConnection;
  };
  static const Route kRoutes[];
  static const Route* routeOf(HelperCommand cmd);
  HelperResponse ping(const HelperRequest&);
  HelperResponse startCommand(const HelperRequest& req);
  HelperResponse stopCommand(const HelperRequest&);
  HelperResponse proxyOnCommand(const HelperRequest&);
  HelperResponse proxyOffCommand(const HelperRequest&);
  HelperResponse watchCommand(const HelperRequest&);
  bool coreRunning();  // takes mu_
  void watchConn(int fd);
  void scheduleIdleStop(Millis delay);
  void cancelIdle();
  void cancelIdleLocked();  // REQUIRES: mu_ held
  void idleLoop(StopToken stop);
  // System proxy (proxy_watch.cpp). Every proxyCheckEvery: while the proxy
  // is on and a core runs, puts back what another program changed
  // (reapplyProxy, only when the settings' change signal moved); while a
  // restore is pending and no core runs, retries it every restoreRetryEvery.
  // Both under op_ when it is free.
  void proxyWatchLoop(StopToken stop);
  void keepProxyApplied();
  void retryRestore();
  Status switchProxyOnLocked();   // REQUIRES: op_ held; "proxy_on" with a core
  Status switchProxyOffLocked();  // REQUIRES: op_ held; "proxy_off" without a backup
  // The restore within its budget; a failure leaves it pending for the retry.
  Status restoreNowLocked();  // REQUIRES: op_ held

  // Core supervisor.
  // `group`: the nodes of an automatic choice (BuildGroupConfig), else the
  // one `node` (BuildConfig).
  HelperResponse start(const Node& node, const std::vector<Node>* group, const Settings& settings);
  // Runs on the reaper thread, whose closure owns the shared objects.
  void reap(const std::shared_ptr<CoreProcess>& proc, const std::shared_ptr<ExitSignal>& done,
            const std::shared_ptr<LogFile>& logFile, int outFd,
            const std::shared_ptr<tailBuffer>& tail);
  void stopProcess(bool restore);  // REQUIRES: op_ held
  // After a TUN core ended: its routes and rules, keeping the block while a
  // start holds it. REQUIRES: op_ held.
  void removeTunLeftoversLocked();
  void stopAll();
  void recoverStale();  // REQUIRES: op_ held
  bool matchesSingBox(pid_t pid);
  Status waitClash(ExitSignal& done, const std::string& secret);

  ProxyTool proxyTool() const;
  ProxyTool restoreTool() const;  // with the restore's limits, its budget from now

  const HelperLayout layout_;
  RefusalLog refusals_;

  std::mutex op_;  // the operation lock; before mu_
  // A start that replaces a TUN core blocks all traffic until the new core's
  // routes are up. Only under op_.
  bool blockHeld_ = false;
  std::mutex mu_;  // guards the fields below, except allowedUID_
  const uint32_t allowedUID_;
  std::atomic<int64_t> connections_{0};  // connection tasks running
  std::atomic<bool> recovering_{false};  // the start-up clean-up has not finished
  std::shared_ptr<CoreProcess> cmd_;     // the running core, null when none
  std::shared_ptr<ExitSignal> done_;     // fires when cmd_ has exited
  std::string secret_;                   // Clash API secret of cmd_
  std::shared_ptr<LogFile> logFile_;     // cmd_'s "sing-box.log"
  std::shared_ptr<tailBuffer> tail_;     // cmd_'s last output
  bool coreTUN_ = false;                 // cmd_ runs a TUN configuration
  int64_t watchers_ = 0;
  std::optional<std::chrono::steady_clock::time_point> idleAt_;  // the pending idle stop
  StopCondition idleCv_;                                         // signalled when idleAt_ changes
  bool proxyOn_ = false;          // "proxy_on" succeeded and no restore or switch-off since
  bool restorePending_ = false;   // a restore failed or was cut; the backup is still there
  std::string lastReapplyError_;  // logged once until it changes; only proxyThread_
  std::string lastRetryError_;    // likewise, for the retried restore; only proxyThread_
  std::optional<std::chrono::steady_clock::time_point> nextRetry_;  // only proxyThread_
  StopCondition proxyCv_;  // wakes proxyThread_ only to stop it

  // Guarded by op_ (not mu_):
  // The backup was written while the running core served: a switch-on keeps
  // its entries. False from each start of a core on: a backup found then is
  // one an earlier run could not restore.
  bool backupThisRun_ = false;
  // The settings' change signal when the services were last found pointing
  // at the core; nullopt: look at the services on the next check.
  std::optional<std::string> settingsSeen_;

  JoiningThread idleThread_;  // last: stopped and joined first on destruction
  JoiningThread proxyThread_;
};

}  // namespace korvale::helper
