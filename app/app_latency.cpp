// Delay tests of one node or of all nodes, through a probe core of the
// application's own, recorded in the latency table.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "app/app.h"
#include "internal/core/acceptance/core_acceptance.h"
#include "internal/core/base/log.h"
#include "internal/core/latency/probe_nodes.h"

namespace korvale {
namespace {

constexpr std::ptrdiff_t kLatencyGate = 8;  // delay requests in flight at most
// How often, at most, a test of all nodes sends the figures so far.
constexpr std::chrono::milliseconds kEmitEvery{250};

// The helper installs the same pinned core here (install-helper.sh).
constexpr const char* kHelperCorePath = "/Library/Application Support/Korvale/bin/sing-box";

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string DefaultProbeCorePath(const std::string& resourceDir) {
  if (!resourceDir.empty()) {
    // The bundle keeps its programs in Contents/Helpers, beside Resources.
    std::string bundled =
        (std::filesystem::path(resourceDir) / ".." / "Helpers" / "sing-box").lexically_normal();
    if (isExecutableFile(bundled)) return bundled;
  }
  return kHelperCorePath;
}

void App::storeLatency(const std::string& id, int64_t ms) {
  std::lock_guard lock(mu_);
  latencies_[id] = ms;
  latencyFailures_.erase(id);
  // The connected node answers after all: its hint is out of date.
  if (id == connectedNodeID_) connectionHint_.clear();
}

void App::storeLatencyFailure(const std::string& id, const std::string& why) {
  std::lock_guard lock(mu_);
  latencies_.erase(id);  // the last test said it failed; an older figure would say otherwise
  latencyFailures_[id] = why;
}

Result<std::shared_ptr<DelayProbe>> App::startProbe(const std::vector<Node>& nodes,
                                                    const Settings& settings) {
  if (quitting_.stop_requested()) return Error("测速已取消", ErrorKind::kCanceled);
  Result<std::unique_ptr<DelayProbe>> started = Error("");
  if (options_.startProbe) {
    started = options_.startProbe(nodes, settings, quitting_.get_token());
  } else {
    ProbeOptions probe = options_.probe;
    if (probe.corePath.empty()) probe.corePath = DefaultProbeCorePath(options_.resourceDir);
    auto core = ProbeCore::Start(nodes, settings, probe, quitting_.get_token());
    if (core.ok()) {
      started = std::unique_ptr<DelayProbe>(std::move(core).value());
    } else {
      started = core.error();
    }
  }
  if (!started.ok()) return started.error();
  std::shared_ptr<DelayProbe> probe = std::move(started).value();
  {
    std::lock_guard lock(probesMu_);
    probes_.push_back(probe);
  }
  // A quit that came while the core started did not see it: end it here.
  if (quitting_.stop_requested()) {
    releaseProbe(probe);
    return Error("测速已取消", ErrorKind::kCanceled);
  }
  return probe;
}

void App::releaseProbe(const std::shared_ptr<DelayProbe>& probe) {
  {
    std::lock_guard lock(probesMu_);
    std::erase(probes_, probe);
  }
  probe->Stop();
}

void App::stopProbes() {
  std::vector<std::shared_ptr<DelayProbe>> probes;
  {
    std::lock_guard lock(probesMu_);
    probes.swap(probes_);
  }
  for (const auto& p : probes) p->Stop();
}

Result<int64_t> App::TestLatency(const std::string& id) {
  // The node and the settings, not a copy of every subscription.
  std::optional<Node> node;
  const Settings settings = store_->Read([&](const State& s) {
    if (const Node* n = FindNode(s, id)) node = *n;
    return s.Settings;
  });
  if (!node) return fail("节点不存在");
  // A failed test goes back raw: no log, no view error, the old entry stays.
  auto url = NormalizeLatencyTestURL(settings.LatencyTestURL);
  if (!url.ok()) return url.error();
  Node admitted = *node;
  if (std::string why = AdmitNode(admitted); !why.empty()) return Error(CoreRefusedNode(why));
  auto probe = startProbe({*node}, settings);
  if (!probe.ok()) return probe.error();
  auto ms = (*probe)->Delay(0, *url, options_.latencyLimit, quitting_.get_token());
  releaseProbe(*probe);
  if (!ms.ok()) return ms.error();
  storeLatency(id, *ms);
  publishLatency();
  return *ms;
}

Status App::TestAllLatency() {
  const State snap = store_->Snapshot();
  // Every subscription's nodes in one probe; ids[i] is nodes[i]'s NodeID.
  std::vector<Node> nodes;
  std::vector<std::string> ids;
  for (const Subscription& sub : snap.Subscriptions) {
    for (const Node& n : sub.Nodes) {
      nodes.push_back(n);
      ids.push_back(NodeID(sub, n));
    }
  }
  if (nodes.empty()) return Status::Ok();
  // Without a test address or a core nothing can be measured: say so rather
  // than report a test that did not happen.
  auto url = NormalizeLatencyTestURL(snap.Settings.LatencyTestURL);
  if (!url.ok()) return url.error();
  // A node the core does not take gets a failure of its own; the others
  // are measured.
  ProbeNodes pick = SelectProbeNodes(nodes);
  for (const auto& [position, why] : pick.refused) storeLatencyFailure(ids[position], why);
  auto started = startProbe(pick.nodes, snap.Settings);
  // One the core refuses all the same names itself in its error: it is left
  // out and the core started again without it (each round drops one node).
  while (!pick.nodes.empty() && !started.ok() && !started.error().is(ErrorKind::kCanceled)) {
    auto refused = RefusedProbeNode(started.error().text(), pick.nodes, snap.Settings);
    if (!refused) break;
    storeLatencyFailure(ids[pick.positions[refused->index]], refused->why);
    pick.nodes.erase(pick.nodes.begin() + static_cast<std::ptrdiff_t>(refused->index));
    pick.positions.erase(pick.positions.begin() + static_cast<std::ptrdiff_t>(refused->index));
    if (!pick.nodes.empty()) started = startProbe(pick.nodes, snap.Settings);
  }
  if (pick.nodes.empty()) {
    publishLatency();
    return Status::Ok();
  }
  if (!started.ok()) {
    if (!started.error().is(ErrorKind::kCanceled)) Logf("测速失败：{}", started.error().text());
    return started.error();
  }
  const std::shared_ptr<DelayProbe> probe = *started;
  const std::vector<Node>& measured = pick.nodes;

  // One task per node, started in list order; each holds a place of the gate
  // while it asks the core, and a task is started only once it has its place,
  // so a long list never has more than the gate's number of threads alive.
  // The shared record outlives whichever of the call and its tasks ends last.
  // Figures reach the page as they come, at most every kEmitEvery: a dead
  // node's time-out does not hold back the others.
  struct Run {
    std::counting_semaphore<kLatencyGate> gate{kLatencyGate};
    std::mutex mu;  // guards pending
    std::condition_variable done;
    size_t pending = 0;
    std::atomic<std::chrono::steady_clock::rep> lastEmit{
        std::chrono::steady_clock::now().time_since_epoch().count()};
  };
  auto run = std::make_shared<Run>();
  run->pending = measured.size();
  const StopToken quit = quitting_.get_token();
  for (size_t i = 0; i < measured.size(); ++i) {
    run->gate.acquire();
    if (quit.stop_requested()) {
      // Quitting: the requests under way end, no new one starts.
      run->gate.release();
      std::lock_guard lock(run->mu);
      run->pending -= measured.size() - i;
      break;
    }
    std::thread([this, run, probe, quit, i, url = *url, id = ids[pick.positions[i]]] {
      auto ms = probe->Delay(i, url, options_.latencyLimit, quit);
      if (ms.ok()) {
        storeLatency(id, *ms);
      } else if (!quit.stop_requested()) {
        storeLatencyFailure(id, ms.error().text());
      }
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      auto last = run->lastEmit.load();
      if (now - std::chrono::steady_clock::duration(last) >= kEmitEvery &&
          run->lastEmit.compare_exchange_strong(last, now.count())) {
        publishLatency();
      }
      run->gate.release();
      std::lock_guard lock(run->mu);
      if (--run->pending == 0) run->done.notify_all();
    }).detach();
  }
  {
    std::unique_lock lock(run->mu);
    run->done.wait(lock, [&] { return run->pending == 0; });
  }
  releaseProbe(probe);
  publishLatency();
  return Status::Ok();
}

}  // namespace korvale
