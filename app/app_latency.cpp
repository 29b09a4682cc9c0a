// Delay tests of one node or of all nodes, through a probe core of the
// application's own, recorded in the latency table.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "app/app.h"
#include "internal/core/base/log.h"

namespace korvale {
namespace {

constexpr std::ptrdiff_t kLatencyGate = 8;  // delay requests in flight at most

// The helper installs the same pinned core here (install-helper.sh).
constexpr const char* kHelperCorePath = "/Library/Application Support/Korvale/bin/sing-box";

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string DefaultProbeCorePath(const std::string& resourceDir) {
  if (!resourceDir.empty()) {
    std::string bundled = resourceDir + "/sing-box";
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
  const State snap = store_->Snapshot();
  const Node* node = FindNode(snap, id);
  if (node == nullptr) return fail("节点不存在");
  // A failed test goes back raw: no log, no view error, the old entry stays.
  auto url = NormalizeLatencyTestURL(snap.Settings.LatencyTestURL);
  if (!url.ok()) return url.error();
  auto probe = startProbe({*node}, snap.Settings);
  if (!probe.ok()) return probe.error();
  auto ms = (*probe)->Delay(0, *url, options_.latencyLimit, quitting_.get_token());
  releaseProbe(*probe);
  if (!ms.ok()) return ms.error();
  storeLatency(id, *ms);
  emitState();
  return *ms;
}

Status App::TestAllLatency() {
  const State snap = store_->Snapshot();
  const Subscription& sub = CurrentSubscription(snap);
  const std::vector<Node>& nodes = sub.Nodes;
  if (nodes.empty()) return Status::Ok();
  // Without a test address or a core nothing can be measured: say so rather
  // than report a test that did not happen.
  auto url = NormalizeLatencyTestURL(snap.Settings.LatencyTestURL);
  if (!url.ok()) return url.error();
  auto started = startProbe(nodes, snap.Settings);
  if (!started.ok()) {
    if (!started.error().is(ErrorKind::kCanceled)) Logf("测速失败：{}", started.error().text());
    return started.error();
  }
  const std::shared_ptr<DelayProbe> probe = *started;

  // One task per node, started in list order; each holds a place of the gate
  // while it asks the core, and a task is started only once it has its place,
  // so a long list never has more than the gate's number of threads alive.
  // The shared record outlives whichever of the call and its tasks ends last.
  struct Run {
    std::counting_semaphore<kLatencyGate> gate{kLatencyGate};
    std::mutex mu;  // guards pending
    std::condition_variable done;
    size_t pending = 0;
  };
  auto run = std::make_shared<Run>();
  run->pending = nodes.size();
  const StopToken quit = quitting_.get_token();
  for (size_t i = 0; i < nodes.size(); ++i) {
    run->gate.acquire();
    if (quit.stop_requested()) {
      // Quitting: the requests under way end, no new one starts.
      run->gate.release();
      std::lock_guard lock(run->mu);
      run->pending -= nodes.size() - i;
      break;
    }
    std::thread([this, run, probe, quit, i, url = *url, id = NodeID(sub, nodes[i])] {
      auto ms = probe->Delay(i, url, options_.latencyLimit, quit);
      if (ms.ok()) {
        storeLatency(id, *ms);
      } else if (!quit.stop_requested()) {
        storeLatencyFailure(id, ms.error().text());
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
  emitState();
  return Status::Ok();
}

}  // namespace korvale
