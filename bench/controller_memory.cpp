// Resident memory and CPU of the application's controller without a window:
// App driven by a shell that only records events, as the controller tests
// drive it, against the real helper and core. bench/system.sh runs it inside
// the demo world (demo/lib.sh), where the helper's socket is at its fixed
// path; it reads the subscription link from KV_SUB_URL.
//
// Usage: controller_memory [SECONDS] [NODE_PORT]
//   SECONDS    length of each CPU window (default 30)
//   NODE_PORT  the port of the node to connect to (default 8443)
//
// Prints one line per phase: idle and disconnected (after the start-up
// refresh), then connected without traffic. Figures come from /proc/self:
// RSS, PSS and USS (private pages only), CPU time and the number of times
// any thread was woken (voluntary context switches, summed over threads).
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/shell/shell.h"
#include "internal/core/base/log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps counts and the last status, not every event: the shell itself should
// not grow while the controller is measured.
class CountingShell final : public korvale::Shell {
 public:
  void EmitEvent(const std::string& name, const std::string& payloadJson) override {
    if (name == "traffic") {
      ++traffic;
      return;
    }
    ++states;
    if (name != "status") return;
    const nlohmann::json payload = nlohmann::json::parse(payloadJson);
    std::lock_guard lock(mu_);
    if (payload.contains("status") && payload["status"].is_string()) {
      status_ = payload["status"].get<std::string>();
    }
  }
  korvale::Result<std::string> AskQuestion(const korvale::QuestionDialog& dialog) override {
    return dialog.cancelButton;  // never installs anything
  }
  void Quit() override {}
  korvale::Status CopyText(const std::string&) override { return korvale::Status::Ok(); }

  std::string status() const {
    std::lock_guard lock(mu_);
    return status_;
  }

  std::atomic<int> traffic{0};
  std::atomic<int> states{0};

 private:
  mutable std::mutex mu_;  // guards status_
  std::string status_;
};

// One "Key:   value kB" line of a /proc file, in KiB; 0 when absent.
long procField(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

struct Memory {
  long rss = 0, pss = 0, uss = 0;  // KiB
};

Memory memoryNow() {
  Memory m;
  m.rss = procField("/proc/self/status", "VmRSS");
  m.pss = procField("/proc/self/smaps_rollup", "Pss");
  m.uss = procField("/proc/self/smaps_rollup", "Private_Clean") +
          procField("/proc/self/smaps_rollup", "Private_Dirty");
  return m;
}

// Voluntary context switches of every thread of this process.
long wakeupsNow() {
  long total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    total += procField(std::string("/proc/self/task/") + e->d_name + "/status",
                       "voluntary_ctxt_switches");
  }
  closedir(dir);
  return total;
}

double cpuSecondsNow() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 1; rest >> field; ++i) {  // field 1 here is the state (3rd of the file)
    if (i == 12) utime = std::stol(field);
    if (i == 13) {
      stime = std::stol(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void report(const char* label, int seconds, const CountingShell& shell) {
  const Memory m = memoryNow();
  const long wakeBefore = wakeupsNow();
  const double cpuBefore = cpuSecondsNow();
  const int trafficBefore = shell.traffic.load();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = (cpuSecondsNow() - cpuBefore) / seconds * 100.0;
  const double wakes = static_cast<double>(wakeupsNow() - wakeBefore) / seconds;
  const int events = shell.traffic.load() - trafficBefore;
  std::printf(
      "controller without a window, %s: RSS %.1f MB, PSS %.1f MB, USS %.1f MB (target <= 15 MB); "
      "CPU over %d s %.2f %% of one core, %.1f wake-ups/s, %d traffic events\n",
      label, m.rss / 1024.0, m.pss / 1024.0, m.uss / 1024.0, seconds, cpu, wakes, events);
  std::fflush(stdout);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

int fail(const std::string& why) {
  std::printf("FAIL: controller without a window: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string port = argc > 2 ? argv[2] : "8443";
  const char* link = std::getenv("KV_SUB_URL");
  if (!link || !*link) return fail("KV_SUB_URL is not set (run it through bench/system.sh)");

  char pattern[] = "/tmp/korvale-controller-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) return fail("no temporary directory");
  const std::string dir = made;
  std::filesystem::create_directories(dir + "/data");
  std::ofstream(dir + "/data/state.json")
      << nlohmann::json{{"settings", {{"subscriptionURL", link}, {"mode", "rule"}}}}.dump(2);
  korvale::OpenLogFile(dir + "/korvale.log", 0600);

  korvale::AppOptions options;
  options.dataDir = dir + "/data";
  options.resourceDir = dir;
  options.launchAgent.homeDir = dir;
  int code = 0;
  {
    CountingShell shell;
    auto app = korvale::NewApp(options);
    app->startup(&shell);
    const bool fetched = waitFor(
        [&] { return !korvale::CurrentSubscription(app->store().Snapshot()).Nodes.empty(); }, 20s);
    std::string nodeId;
    const korvale::State snap = app->store().Snapshot();
    const korvale::Subscription& sub = korvale::CurrentSubscription(snap);
    for (const auto& n : sub.Nodes) {
      if (n.Key().find("|" + port + "|") != std::string::npos) nodeId = korvale::NodeID(sub, n);
    }
    if (!fetched || nodeId.empty()) {
      code = fail("the start-up refresh brought no node on port " + port);
    } else {
      std::this_thread::sleep_for(3s);
      report("idle, disconnected", seconds, shell);
      korvale::Status s = app->SelectNode(nodeId);
      if (s.ok()) s = app->Connect();
      if (!s.ok() || shell.status() != "connected") {
        code = fail("connecting failed: " + (s.ok() ? shell.status() : s.error().text()));
      } else {
        std::this_thread::sleep_for(3s);
        report("connected, no traffic", seconds, shell);
      }
      (void)app->Disconnect();
    }
  }
  std::filesystem::remove_all(dir);
  return code;
}
