// Cost of "全部测速": App::TestAllLatency over a list of nodes, through the
// real probe core, in the test world of the delay tests (a Trojan server on
// a test host in a network namespace, reached through the client's default
// route, and an HTTPS site there that answers 204). Measures the time from
// the call to the last figure (the call returns once every node has its
// outcome) and the probe core's peak resident memory (VmHWM), read from
// /proc while it runs.
//
// Usage: latency_all [NODES] [RUNS] [SILENT_EVERY]
//   NODES         nodes in the list (default 100), all on the one server
//   RUNS          runs per case (default 3)
//   SILENT_EVERY  in the second case every N-th node's server never answers
//                 (default 10), so that its request runs out its 4 s
// Needs root (network namespaces) and the pinned core (KORVALE_SINGBOX).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/shell/shell.h"
#include "tests/support/https_target.h"
#include "tests/support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace korvale;
using namespace korvale::testkit;
using Clock = std::chrono::steady_clock;

class QuietShell final : public Shell {
 public:
  void EmitEvent(const std::string&, const std::string&) override {}
  Result<std::string> AskQuestion(const QuestionDialog& d) override { return d.cancelButton; }
  void Quit() override {}
  Status CopyText(const std::string&) override { return Status::Ok(); }
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "latency_all: %s\n", why.c_str());
  std::exit(1);
}

template <typename T>
T need(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().text());
  return std::move(r).value();
}

// The peak resident memory in KiB of any process whose command line mentions
// `mark`, sampled until `stop`.
void watchPeak(const std::string& mark, const std::atomic<bool>& stop, std::atomic<long>& peak) {
  while (!stop) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ReadFileOrEmpty(e.path() / "cmdline").find(mark) == std::string::npos) continue;
      std::ifstream status(e.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
          const long kb = std::stol(line.substr(6));
          peak = std::max(peak.load(), kb);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Outcome {
  double ms;
  long peakKiB;
  size_t answered;
};

Outcome runOnce(const NetNamespace& client, AppOptions options, const std::vector<Node>& nodes) {
  Outcome out{};
  const Status st = client.Run([&] {
    QuietShell shell;
    auto app = NewApp(options);
    (void)app->store().Update([&](State& s) {
      CurrentSubscription(s).Nodes = nodes;
      s.Settings.LatencyTestURL = "https://target.test:8443/generate_204";
      return Status::Ok();
    });
    app->startup(&shell);
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread watcher([&] { watchPeak(options.probe.runDir + "/korvale-probe-", stop, peak); });
    const auto start = Clock::now();
    const Status all = app->TestAllLatency();
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    stop = true;
    watcher.join();
    if (!all.ok()) die("TestAllLatency: " + all.error().text());
    out.peakKiB = peak;
    out.answered = app->GetState().Latencies.size();
    app->shutdown();
  });
  if (!st.ok()) die(st.error().text());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 100;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int silentEvery = argc > 3 ? std::atoi(argv[3]) : 10;
  const std::string core = need(SingBoxPath(), "core");

  TempDir dir;
  TestHost host = need(TestHost::Create(), "test host");
  if (Status st = host.client.Ip({"route", "add", "default", "via", TestHost::kHostAddr});
      !st.ok()) {
    die(st.error().text());
  }
  const TlsKeyPair keys = need(MakeTlsKeyPair(dir, "target.test"), "key pair");
  auto site = need(Https204::Start(host.host, TestHost::kTargetAddr, 8443, keys), "site");
  ProxyServerOptions trojan{.protocol = "trojan", .tls = true};
  trojan.address = TestHost::kTargetAddr;
  trojan.hosts = {{"target.test", TestHost::kTargetAddr}};
  ProxyServer server = need(StartProxyServer(host, dir, trojan), "server");

  const std::string trusting = dir.File("trusting-sing-box");
  std::ofstream(trusting) << "#!/bin/sh\nSSL_CERT_FILE='" << keys.certPath << "' exec '" << core
                          << "' \"$@\"\n";
  fs::permissions(trusting, fs::perms(0755));
  const std::string runs_dir = need(dir.MakeDir("runs"), "run dir");

  AppOptions options;
  options.dataDir = need(dir.MakeDir("data"), "data dir");
  options.resourceDir = need(dir.MakeDir("resources"), "resources");
  options.helperSocket = dir.File("absent.sock");
  options.launchAgent.homeDir = dir.File("home");
  options.probe.corePath = trusting;
  options.probe.runDir = runs_dir;

  for (int withSilent : {0, 1}) {
    std::vector<Node> list;
    for (int i = 0; i < nodes; ++i) {
      Node n = server.node;
      n.Name = "node " + std::to_string(i);
      if (withSilent && silentEvery > 0 && i % silentEvery == 0) n.Server = "198.19.0.99";
      list.push_back(n);
    }
    std::vector<double> times;
    long peak = 0;
    size_t answered = 0;
    for (int r = 0; r < runs; ++r) {
      const Outcome o = runOnce(host.client, options, list);
      times.push_back(o.ms);
      peak = std::max(peak, o.peakKiB);
      answered = o.answered;
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "%s: %d nodes, %zu answered; time to the last figure median %.0f ms (min %.0f, max "
        "%.0f, %d runs); probe core peak RSS %.1f MB\n",
        withSilent ? "with silent nodes" : "all answer", nodes, answered, times[times.size() / 2],
        times.front(), times.back(), runs, static_cast<double>(peak) / 1024.0);
  }
  return 0;
}
