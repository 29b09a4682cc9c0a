// The application's controller of the proxy core: starts it through the
// helper (which answers once the core is ready), keeps the helper's watch connection open,
// polls traffic once a second, notices a lost core or helper, stops it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/base/result.h"
#include "internal/core/link/helper_client.h"
#include "internal/core/model/models.h"

namespace korvale {

// The status message of a run whose helper went away (its watch connection
// ended while the run was live).
inline constexpr const char* kEngineHelperLost = "网络组件连接已断开";

// Timing of the engine. The defaults are the product's; tests shorten them.
struct EngineOptions {
  int64_t clashPort = kClashPort;              // the core's Clash API on 127.0.0.1
  std::chrono::milliseconds pollPeriod{1000};  // traffic poll tick
  // The tick while nobody looks at the figures (SetTrafficWatched(false)):
  // seldom enough that a hidden window's program stays asleep, often enough
  // that a lost core is still noticed.
  std::chrono::milliseconds quietPollPeriod{10000};
};

// What the group of an automatic choice is doing, read from the core's Clash
// API about once a second while such a run lasts.
struct GroupSample {
  std::string now;  // the tag of the member new connections go through
  // After a round of the group's tests: tag -> milliseconds of each member
  // that answered its last test; members that did not are absent. Empty and
  // `tested` false between rounds.
  std::map<std::string, int64_t> delays;
  bool tested = false;
};

// The least time between two re-checks the engine asks of a group: with the
// group's own tests once a minute (which skip a member tested within the
// minute), each member stays at about one request a minute.
inline constexpr std::chrono::seconds kGroupRecheckGap{60};

class Engine {
 public:
  // (running, message): (true, "") once a run is ready; (false, why) when it ends.
  using StatusCallback = std::function<void(bool running, std::string message)>;
  using TrafficCallback = std::function<void(LiveTraffic)>;
  using GroupCallback = std::function<void(const GroupSample&)>;

  virtual ~Engine() = default;

  // Stores both callbacks. They are called from the caller of Start/Stop and
  // from the run's own threads, never with the engine's lock held, so they may
  // call Running, LastError and Stop.
  virtual void SetCallbacks(StatusCallback onStatus, TrafficCallback onTraffic) = 0;
  // Ends any previous run here (reporting its end) and asks the helper to
  // start the core: one "start", whose ok answer means the core's Clash API
  // answers (the helper waits for it), so the run is live and reported
  // (true, "") before Start returns; a refusal fails as
  // "网络组件启动失败：…". The helper's start replaces a core it still runs,
  // so no "stop" goes first. A Stop from another thread ends a Start under
  // way: the core it asked for is stopped again and Start fails with
  // kCanceled ("内核启动失败：已停止"). Concurrent Start calls are not
  // serialised.
  virtual Status Start(Node node, Settings settings) = 0;
  // Start for an automatic choice: the core runs the urltest group of the
  // members of `group` it accepts (HelperClient::StartGroup), testing with
  // settings.LatencyTestURL. While the run lasts the engine reads the group
  // once a poll period and reports its member in use, and each round's
  // figures, to the group callback; when the member in use stops answering
  // (the core drops its test record after a failed dial, but keeps sending
  // new connections to it until its next round), the engine has the core
  // test the group at once, at most once per kGroupRecheckGap.
  virtual Status StartGroup(std::vector<Node> group, Settings settings) = 0;
  // As SetCallbacks, for the group reports.
  virtual void SetGroupCallback(GroupCallback onGroup) = 0;
  // Ends the current run (if any), always tells the helper "stop", and reports
  // (false, LastError()) when a run was active. Returns without waiting for the
  // run's threads to finish a poll already under way. True when the helper
  // answered that it could not restore the system proxy yet (it keeps
  // retrying on its own); false otherwise, a failed "stop" included.
  virtual bool Stop() = 0;
  virtual bool Running() const = 0;
  // The delay of the running core's proxy outbound to `url`, measured by the
  // core through its Clash API (see ClashDelay), within `limit`. Fails at once
  // when nothing runs; a Stop meanwhile ends the request early.
  virtual Result<int64_t> ProxyDelay(const std::string& url, std::chrono::milliseconds limit) = 0;
  // Whether anybody looks at the traffic figures (the window is shown); true
  // at first. Unwatched, the poll runs every quietPollPeriod, and after a
  // failed poll every pollPeriod until one succeeds again; the rates of a
  // sample after such a gap are its average per pollPeriod. Watched again, a
  // poll runs at once, so the figures are fresh when they are seen. Any
  // thread; applies to the current run and the next ones.
  virtual void SetTrafficWatched(bool watched) = 0;
  // Why the last run ended on its own; empty after a normal Stop or a new start.
  virtual std::string LastError() const = 0;
};

// A stopped engine without callbacks, on its own copy of `client`. Destroying
// it ends a run's threads (without telling the helper) and waits for them; do
// not destroy it from one of its callbacks.
std::unique_ptr<Engine> NewEngine(HelperClient client, EngineOptions options = {});

}  // namespace korvale
