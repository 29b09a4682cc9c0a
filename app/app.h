// App: the application object behind the page. It owns the state store, the
// engine (with a helper client of its own) and a second helper client for its
// own pings and system-proxy calls; it keeps the connection status, the last
// error text, the latency table and the latest traffic sample, and tells its
// observers (app_snapshots.h) each change once, as a typed snapshot of the
// part that changed. The page bridge is one observer; commands answer with
// their own result only.
//
// Threads: the window shell calls the bound methods (bound_methods.h) on
// worker threads of its own, several at once; the engine calls back from its
// threads; the background refresh runs on a thread owned by App. Every public
// method may be called from any of these threads. The shell's UI thread must
// not call the blocking commands (they show dialogs and wait for peers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_snapshots.h"
#include "app/settings_patch.h"
#include "app/shell/shell.h"
#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/latency/latency.h"
#include "internal/core/latency/probe_core.h"
#include "internal/core/launchagent/launch_agent.h"
#include "internal/core/link/engine.h"
#include "internal/core/link/helper_client.h"
#include "internal/core/model/models.h"
#include "internal/core/store/store.h"
#include "internal/core/subscription/subscription.h"

namespace korvale {

// The view's error when the helper ended while connected: its core ended
// with it, but the system proxy it set may still point at the absent core.
// Shown until a helper answers again (RestoreProxy is the way out meanwhile).
inline constexpr const char* kHelperLostText = "网络组件意外退出，系统代理可能仍在使用中";
// An installed helper that does not answer: the one wording of the banner and
// of the settings page for it.
inline constexpr const char* kHelperSilentText = "网络组件已安装，但没有响应";
// A connect refused because the helper is known not to answer.
inline constexpr const char* kHelperSilentConnectText =
    "网络组件已安装，但没有响应：它通常会自动重新启动，请稍后再连接；如果一直如此，请在「设置」里重"
    "新"
    "安装网络组件。";
// The progress of a connect while it waits for the helper to answer.
inline constexpr const char* kHelperWaitProgress = "正在等待网络组件响应…";
// The notice after the automatic connect once a lost helper answers again.
inline constexpr const char* kHelperBackNotice = "网络组件已恢复，已自动重新连接";

// The view's text after a disconnect whose restore of the system proxy the
// helper could not finish in time (it keeps retrying on its own).
inline constexpr const char* kProxyRestorePendingText =
    "已断开连接，原来的系统代理设置暂未恢复，网络组件会尽快恢复。";

// The NodeID of the node a connect uses, or the AutoSelectID of the
// subscription whose automatic choice it uses: the selection when it names
// an existing node or subscription, else the first node (a selection whose
// node or subscription is gone falls back alike); empty without nodes.
std::string ChosenNodeID(const State& s);

// Whether the core accepts at least one node of `sub`, so that its automatic
// choice can connect; and the error that says it cannot.
bool HasAutoSelectNode(const Subscription& sub);
std::string NoAutoSelectNodeText(const Subscription& sub);

// The osascript the platform uses: "/usr/bin/osascript" on macOS, our
// stand-in on Linux.
std::string DefaultOsascriptPath();

// Starts what measures `nodes`: by default a probe core (probe_core.h); tests
// of the gate and of quitting give a stand-in.
using ProbeStarter = std::function<Result<std::unique_ptr<DelayProbe>>(
    const std::vector<Node>& nodes, const Settings& settings, StopToken cancel)>;

// The core the probe runs when none is configured: the bundle's own (in
// Contents/Helpers, beside the resource directory), else the helper's
// installed one.
std::string DefaultProbeCorePath(const std::string& resourceDir);

// Where App finds its files, peers and tools, and its time limits. The
// defaults are the product's; tests give temporary directories, the stand-in
// tools and shorter limits.
struct AppOptions {
  std::string dataDir;      // the state file's directory; "" = DefaultDataDir()
  std::string resourceDir;  // holds install-helper.sh and uninstall-helper.sh
  std::string helperSocket = kHelperSocketPath;
  std::string osascriptPath = DefaultOsascriptPath();
  LaunchAgentEnv launchAgent;  // empty fields: $HOME, this executable, launchctl
  HelperClientOptions helperClient;
  EngineOptions engine;
  FetchOptions fetch;
  std::chrono::milliseconds adminScriptLimit{180'000};
  std::chrono::milliseconds helperReadyWait{20'000};
  std::chrono::milliseconds helperReadyPause{400};
  // Between App's pings while an installed helper does not answer.
  std::chrono::milliseconds helperWatchPeriod{1000};
  std::chrono::milliseconds latencyLimit = kLatencyLimit;
  std::chrono::milliseconds refreshPeriod{600'000};
  ProbeOptions probe;       // corePath "" = DefaultProbeCorePath(resourceDir)
  ProbeStarter startProbe;  // empty = a probe core with `probe`
};

// The runner's text and whether it failed, as runAdminScript reports it.
struct AdminScriptOutcome {
  std::string output;  // standard output and error together, trimmed
  Status status;
};

// What a cancelled subscription download returns.
inline constexpr const char* kRefreshCanceled = "已取消更新订阅";

class App {
 public:
  explicit App(AppOptions options);
  // Stops the background refresh (waiting for a refresh under way) and the
  // engine's threads. Does not disconnect: the shutdown hook does that.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hooks. startup makes the page bridge an observer of `ctx`.
  void startup(Shell* ctx);
  void shutdown();
  // The window was hidden (minimised, or covered on macOS) or shown again: unseen traffic figures
  // are read seldom, so that a hidden window's program stays asleep; shown, they are read at once.
  // Any thread, quick.
  void windowShown(bool shown);

  // Adds an observer of every later change; it must outlive App. Any thread.
  void AddObserver(AppObserver* observer);

  // Bound methods (see bound_methods.h for their JSON). GetState is the
  // whole view, for a front end's first picture; later changes come as
  // snapshots.
  View GetState();
  void Log(const std::string& message);
  void Quit();
  // Downloads the subscription of `link` and adds it (with a new id, which
  // is returned) only when that yields nodes: a failed add keeps nothing.
  // The first node becomes the selected one when none is.
  Result<std::string> AddSubscription(const std::string& link);
  // The user's own name for subscription `id` (trimmed; "" goes back to the
  // provider's). A refresh keeps it.
  Status RenameSubscription(const std::string& id, const std::string& name);
  // Removes subscription `id` with its nodes and their figures. When the
  // connection runs through one of its nodes it is disconnected first; the
  // selection then moves to the first node left (none without nodes).
  Status RemoveSubscription(const std::string& id);
  // Downloads subscription `id` again; on failure it stays as it was.
  Status RefreshSubscription(const std::string& id);
  // Refreshes every subscription that has a link, one at a time; a failing
  // one does not stop the others. Fails with each failure's text when any
  // failed.
  Status RefreshAllSubscriptions();
  // Reads share links (or any subscription text the readers take) pasted by
  // the user and adds the nodes that are new to the subscription of nodes
  // added by hand, made (kHandAddedName) when there is none. Returns how
  // many were added. A paste that brings none is refused with its reason,
  // which is not the view's error (the page shows it by the field).
  Result<int64_t> AddNodes(const std::string& text);
  // Ends the subscription downloads under way (a page's or the background
  // refresh's); each returns kRefreshCanceled (kind kCanceled) and changes
  // nothing. Nothing under way: nothing happens.
  Status CancelRefresh();
  Status SelectNode(const std::string& id);
  Status SetMode(const std::string& mode);
  Status UpdateSettings(const SettingsPatch& patch);
  Status Connect();
  Status Disconnect();
  Result<int64_t> TestLatency(const std::string& id);
  Status TestAllLatency();
  Status InstallHelper();
  Status UninstallHelper();
  // While connected in system-proxy mode: puts TerminalProxyCommand of the
  // mixed port on the clipboard through the shell. Not connected, in TUN
  // mode (the tunnel carries a terminal's traffic already) or without a
  // window it fails with its reason, as every bound command does.
  Status CopyProxyCommand();
  // After the helper ended while connected: has the helper put the system
  // proxy back, installing (and so starting) it again first when none
  // answers. The automatic connect it would make on its return is dropped.
  Status RestoreProxy();

  // The program's start-up names its data directory from it; the tests and
  // the benches seed their nodes through it.
  Store& store() { return *store_; }
  const std::string& resourceDir() const { return options_.resourceDir; }

 private:
  friend class AppTestPeer;  // tests/app/app_test_peer.h

  void setStatus(ConnectionStatus status, const std::string& errText);
  // Logs the failure of a bound command, shows it as the status's error and
  // returns it, for the command to reject with.
  Error fail(const std::string& text);
  void onEngineStatus(bool running, const std::string& message);
  void onTraffic(const LiveTraffic& sample);
  // The group of an automatic choice reported its node in use or a round of
  // figures (app_auto_select.cpp).
  void onGroup(const GroupSample& sample);
  // The nodes a connect through `sub`'s automatic choice gives the core, and
  // the settings it runs with (the delay test address made whole); the
  // error in the user's words when the subscription offers no node the core
  // accepts or the address is not usable.
  Status startGroupFor(const Subscription& sub, Settings settings);
  Status reconnect();
  Status ensureHelper(bool prompt);
  // Pings the helper until it answers or helperReadyWait has passed.
  bool waitForHelper();
  Status installHelper();
  AdminScriptOutcome runAdminScript(const std::string& script,
                                    const std::vector<std::string>& args);
  // What a ping of App's own said of the helper; told when it changed.
  void noteHelper(const Result<HelperResponse>& ping);
  void noteHelper(HelperState state);
  // Not answering: kStopped when installed, else kMissing.
  HelperState silentHelperState() const;
  HelperState helperState();
  // Whether something listens on the helper's socket now (one ping).
  bool helperAnswers();
  // While the helper is kStopped, App pings it every helperWatchPeriod on a
  // task of its own; when one answers, onHelperAnswered.
  void watchForHelper();
  void helperWatchLoop(StopToken stop);
  void onHelperAnswered();
  // The one connect after a lost helper answers again.
  void resumeConnection();
  void setProgress(const std::string& text);
  // Clears a helper error that is no longer true now that a helper answers.
  void clearHelperError();

  // The snapshots, each built from the current state and sent to every
  // observer. A status equal to the last one sent is not sent again.
  void publishStatus();
  void publishSubscriptions();
  void publishSubscriptions(std::vector<Subscription> subscriptions);
  void publishSettings();
  void publishLatency();
  std::vector<AppObserver*> observers();

  // Downloads `link` for the commands above: the parsed list, or the failure
  // text the command fails with (a cancel: kRefreshCanceled).
  Result<ParsedSubscription> downloadSubscription(const std::string& link);
  // Stores a successful download into subscription `id` and tells the page.
  Status storeRefresh(const std::string& id, ParsedSubscription parsed);
  // Forgets the figures of nodes the state no longer has, then tells the
  // page of the subscriptions, the settings, the figures and the status.
  void publishSubscriptionChange(const std::string& skippedNotice);
  // FetchSubscription that CancelRefresh and quitting end; `canceled` tells
  // whether CancelRefresh did.
  Result<ParsedSubscription> fetchCancellable(const std::string& link, bool& canceled);
  void autoRefreshLoop(StopToken stop);
  void refreshIfDue();
  Shell* context() const { return ctx_.load(std::memory_order_acquire); }
  void storeLatency(const std::string& id, int64_t ms);
  void storeLatencyFailure(const std::string& id, const std::string& why);
  // A probe of `nodes`, known to shutdown until `release` (app_latency.cpp).
  Result<std::shared_ptr<DelayProbe>> startProbe(const std::vector<Node>& nodes,
                                                 const Settings& settings);
  void releaseProbe(const std::shared_ptr<DelayProbe>& probe);
  void stopProbes();
  // Right after connecting: one delay request through the running core for
  // the connected outbound, on a task of its own; a failure shows as the
  // view's connection hint and in the log (app_node_check.cpp).
  void startNodeCheck(const std::string& nodeID, const std::string& testURL);
  void nodeCheck(uint64_t generation, const std::string& testURL);
  void joinNodeCheck();
  // Saves `edit` of the settings and, when connected or connecting,
  // reconnects so that the change takes effect; then the page is told.
  Status saveSettingsAndReconnect(const std::function<void(Settings&)>& edit);
  // Whether a connection is up or on its way, so that a settings change must
  // restart it to take effect.
  bool connectionWanted();

  // Ordering of Connect and Disconnect (app_connection.cpp).
  uint64_t connectionGeneration();
  bool overtaken(uint64_t gen);  // a Disconnect came after `gen` was read
  // setStatus, unless a Disconnect came after `gen` was read; false then.
  bool setStatusFor(uint64_t gen, ConnectionStatus status, const std::string& errText);
  Status failConnectFor(uint64_t gen, const std::string& text);
  Status undoOvertakenConnect();  // REQUIRES: connectionLane_ held
  // At start-up: a system proxy the helper still holds a backup for, while
  // no core runs, is put back (a quit or crash at the wrong moment).
  void repairLeftoverProxy();

  const AppOptions options_;
  std::atomic<Shell*> ctx_{nullptr};  // set once by startup, never cleared
  // Set by a reconnect over a live run until the engine has reported that
  // run's end, which the new start causes and which is no disconnection.
  std::atomic<bool> replacingRun_{false};
  std::unique_ptr<Store> store_;
  HelperClient helper_;             // pings, proxy on/off, install check
  std::unique_ptr<Engine> engine_;  // on a HelperClient of its own

  // One connection command at a time: Connect holds it from its "connecting"
  // to its end, Disconnect to wait for an overtaken Connect to undo its
  // start. Taken before mu_, never while mu_ is held.
  std::mutex connectionLane_;

  // mu_ guards the fields below and is held only to read or write them:
  // never while calling the store, the engine, the helper or the shell.
  std::mutex mu_;
  ConnectionStatus status_ = ConnectionStatus::kDisconnected;
  std::string errMsg_;
  HelperState helperState_ = HelperState::kMissing;  // from App's own pings
  std::map<std::string, int64_t> latencies_;
  std::map<std::string, std::string> latencyFailures_;  // node ID -> why its last test failed
  LiveTraffic live_;
  std::vector<std::shared_ptr<StopSource>> downloads_;  // subscription downloads under way
  // Bumped by every Disconnect: a Connect that read an older value has been
  // overtaken and switches nothing on.
  uint64_t connectionGen_ = 0;
  // What the last successful refresh left out of the list, and why
  // (SkippedNotice); "" when nothing.
  std::string skippedNotice_;
  std::string connectionHint_;   // "" unless the connected node failed its check
  std::string progress_;         // what a connect under way waits on, or ""
  std::string notice_;           // while connected: kHelperBackNotice after the automatic connect
  std::string connectedNodeID_;  // the node of the current run's check
  // The run of an automatic choice: its subscription and the nodes it gave
  // the core, whose i-th is the group's member ProbeTag(i); and the node the
  // group has in use. Empty for a run of one node.
  Subscription autoRun_;
  std::string autoNodeID_;
  std::optional<Node> autoNode_;
  // Bumped when a check starts and whenever the status leaves "connected":
  // a check applies its outcome only while its generation is current.
  uint64_t checkGeneration_ = 0;

  // Held while a status snapshot is built and sent: snapshots reach the
  // observers in the order of the changes, each once. Taken before mu_.
  std::mutex statusLane_;
  std::optional<StatusSnapshot> lastStatus_;  // guarded by statusLane_

  std::mutex observersMu_;  // guards observers_ and pageEvents_; never held while calling out
  std::vector<AppObserver*> observers_;
  std::unique_ptr<AppObserver> pageEvents_;  // the page bridge of startup's shell

  std::mutex probesMu_;                              // guards probes_; never taken with mu_ held
  std::vector<std::shared_ptr<DelayProbe>> probes_;  // the probes under way

  std::mutex checkMu_;  // guards checkTask_; never taken with mu_ held
  std::thread checkTask_;

  // Requested when the application quits: downloads under way end early
  // instead of holding the process for up to their whole time limit.
  StopSource quitting_;

  // Set when the helper ended while connected or connecting: the next helper
  // that answers gets one connect. Any user's connection command clears it.
  std::atomic<bool> resumeWhenHelperAnswers_{false};

  // The helper watch: started the first time the helper is kStopped.
  std::mutex watchMu_;  // guards watchWanted_ and watchTask_; never taken with mu_ held
  bool watchWanted_ = false;
  StopCondition watchWake_;
  JoiningThread watchTask_;

  // The background refresh; its sleep ends at once on stop.
  std::mutex refreshMu_;  // guards nothing but the wait below
  StopCondition refreshWake_;
  JoiningThread refreshTask_;
};

// The application object with the product's defaults and the given resource
// directory (bundleResources of start-up).
std::unique_ptr<App> NewApp(std::string resourceDir);
std::unique_ptr<App> NewApp(AppOptions options);

// The shell command that points a terminal's programs at the core's mixed
// inbound on 127.0.0.1:`port`: "export http_proxy=http://127.0.0.1:PORT
// https_proxy=http://127.0.0.1:PORT all_proxy=socks5://127.0.0.1:PORT".
std::string TerminalProxyCommand(int64_t port);

// Texts for the admin run, exposed for tests: `s` as one single-quoted shell
// word, and `s` as an AppleScript string literal.
std::string shellQuote(const std::string& s);
std::string appleScriptQuote(const std::string& s);

}  // namespace korvale
