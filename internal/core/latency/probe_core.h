// The probe core: a sing-box of the application's own, started as the user
// (never through the helper) for one delay test or one test of all nodes and
// stopped when it ends. It has one outbound per node (BuildProbeConfig), no
// inbound, outbound connections bound to the physical interface (so the TUN
// device of a running connection cannot capture them) and its Clash API on a
// free loopback port with a fresh random secret.
//
// Its configuration lives in a private directory (0700, the file 0600) only
// until the core has read it; once the API answers, nothing of it is left on
// disk. Every probe core alive is also known process-wide, so that a fatal
// fault of the application can still end them (KillProbeCores). None outlives
// the application however it ends: on Linux it is sent SIGTERM when the
// application ends, and everywhere it is recorded (probe_record.h) so that
// the next start ends one a killed application left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "internal/core/base/stop_token.h"

#include "internal/core/base/result.h"
#include "internal/core/latency/latency.h"
#include "internal/core/latency/probe_record.h"
#include "internal/core/model/models.h"

namespace korvale {

struct ProbeOptions {
  std::string corePath;  // the sing-box executable
  std::string runDir;    // parent of the private directory; "" = $TMPDIR or /tmp
  std::chrono::milliseconds readyLimit{10'000};  // until the Clash API answers
};

class ProbeCore final : public DelayProbe {
 public:
  // Starts the core on `nodes` and waits until its Clash API answers. Errors:
  // "找不到代理内核：PATH" when the executable is missing, "测速内核启动失败：…"
  // with the core's own words when it exits or does not answer in time,
  // kCanceled when `cancel` is stopped meanwhile. Nothing is left running or
  // on disk after an error.
  static Result<std::unique_ptr<ProbeCore>> Start(const std::vector<Node>& nodes,
                                                  const Settings& settings,
                                                  const ProbeOptions& options,
                                                  StopToken cancel = {});
  // Stops the core (SIGTERM, SIGKILL after 1 s) and waits for it.
  ~ProbeCore() override;
  ProbeCore(const ProbeCore&) = delete;
  ProbeCore& operator=(const ProbeCore&) = delete;

  Result<int64_t> Delay(size_t index, const std::string& url, std::chrono::milliseconds limit,
                        StopToken cancel) override;
  void Stop() override;

  pid_t pid() const { return pid_; }
  int64_t clashPort() const { return port_; }

 private:
  ProbeCore(pid_t pid, int64_t port, std::string secret, size_t nodes, std::vector<size_t> skipped,
            ProbeRecord record);

  const pid_t pid_;
  const int64_t port_;
  const std::string secret_;  // held in memory only
  const size_t nodes_;
  const std::vector<size_t> skipped_;
  ProbeRecord record_;  // removed once the core has been stopped
  std::mutex stopMu_;   // serialises Stop; guards stopped_
  bool stopped_ = false;
};

// Sends SIGKILL to every probe core alive. Async-signal-safe: for the fatal
// fault handler, where nothing else can run.
void KillProbeCores();

}  // namespace korvale
