// Latency tests of one node or of all nodes, recorded in the latency table.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "app/app.h"

namespace korvale {
namespace {

constexpr std::ptrdiff_t kLatencyGate = 8;  // measurements in flight at most

}  // namespace

void App::storeLatency(const std::string& id, int64_t ms) {
  std::lock_guard lock(mu_);
  latencies_[id] = ms;
}

Result<int64_t> App::TestLatency(const std::string& id) {
  const State snap = store_->Snapshot();
  const Node* node = nullptr;
  for (const Node& n : snap.Nodes) {
    if (n.ID() == id) {
      node = &n;
      break;
    }
  }
  if (node == nullptr) return fail("节点不存在");
  // A failed probe goes back raw: no log, no view error, the old entry stays.
  auto ms = options_.latencyProbe(*node, options_.latencyLimit);
  if (!ms.ok()) return ms.error();
  storeLatency(id, *ms);
  emitState();
  return *ms;
}

Status App::TestAllLatency() {
  const std::vector<Node> nodes = store_->Snapshot().Nodes;
  if (nodes.empty()) return Status::Ok();

  // One task per node, started in list order; each holds a place of the gate
  // while it measures, and a task is started only once it has its place, so a
  // long list never has more than the gate's number of threads alive. The
  // shared record outlives whichever of the call and its tasks ends last.
  struct Run {
    std::counting_semaphore<kLatencyGate> gate{kLatencyGate};
    std::mutex mu;  // guards pending
    std::condition_variable done;
    size_t pending = 0;
  };
  auto run = std::make_shared<Run>();
  run->pending = nodes.size();
  for (size_t i = 0; i < nodes.size(); ++i) {
    run->gate.acquire();
    if (quitting_.stop_requested()) {
      // Quitting: the probes under way finish, no new one starts.
      run->gate.release();
      std::lock_guard lock(run->mu);
      run->pending -= nodes.size() - i;
      break;
    }
    std::thread([this, run, node = nodes[i]] {
      auto ms = options_.latencyProbe(node, options_.latencyLimit);
      if (ms.ok()) storeLatency(node.ID(), *ms);
      run->gate.release();
      std::lock_guard lock(run->mu);
      if (--run->pending == 0) run->done.notify_all();
    }).detach();
  }
  {
    std::unique_lock lock(run->mu);
    run->done.wait(lock, [&] { return run->pending == 0; });
  }
  emitState();
  return Status::Ok();
}

}  // namespace korvale
