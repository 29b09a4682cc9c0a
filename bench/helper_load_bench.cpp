// Load on the helper's control socket: 50 open watch connections and 200
// concurrent pings while a "start" holds the operation lock (a core that never
// opens its API). Reports the ping latency percentiles and the helper's
// resident memory. The helper is the test build, in a network namespace of its
// own, with the fault-injecting core and the networksetup stand-in, all found
// relative to this program in the build tree.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/unix_socket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path buildDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// One request line and its answer line; with `keptFd` the connection stays
// open for the caller (a watcher), else it is closed.
std::string request(const std::string& sock, const std::string& line, int* keptFd = nullptr) {
  const int fd = korvale::testkit::ConnectUnix(sock);
  if (fd < 0) return "";
  korvale::testkit::SendAll(fd, line);
  std::string out =
      korvale::testkit::ReadUntilClose(fd, std::chrono::seconds(30), /*stopAtLine=*/true);
  if (keptFd) {
    *keptFd = fd;
  } else {
    ::close(fd);
  }
  return out;
}

long rssKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

struct Helper {
  fs::path dir;
  pid_t pid = -1;
  std::string sock;

  Helper() {
    char templ[] = "/tmp/kv-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    fs::create_directories(dir / "data/bin");
    std::ofstream(dir / "data/allowed-uid") << "0";
    fs::create_symlink(buildDir() / "tools/fake-sing-box", dir / "data/bin/sing-box");
    std::ofstream(dir / "data/bin/fake-sing-box.mode") << "noapi\n";
    std::ofstream(dir / "layout.json")
        << "{\"dataDir\":\"" << (dir / "data").string() << "\",\"logDir\":\""
        << (dir / "log").string() << "\",\"networksetup\":\""
        << (buildDir() / "cmd/korvale-helper/networksetup").string() << "\"}";
    sock = (dir / "data/helper.sock").string();
    std::string helper = (buildDir() / "cmd/korvale-helper/korvale-helper-test").string();
    std::string layoutEnv = "KORVALE_HELPER_LAYOUT=" + (dir / "layout.json").string();
    std::string stateEnv = "KORVALE_NETWORKSETUP_STATE=" + (dir / "ns.json").string();
    pid = ::fork();
    if (pid == 0) {
      // The core's fixed ports stay inside a namespace of the helper's own.
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(127);
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq req{};
      std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
      ::ioctl(s, SIOCGIFFLAGS, &req);
      req.ifr_flags |= IFF_UP;
      ::ioctl(s, SIOCSIFFLAGS, &req);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      char* argv[] = {helper.data(), nullptr};
      char* envp[] = {layoutEnv.data(), stateEnv.data(), nullptr};
      ::execve(helper.c_str(), argv, envp);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (request(sock, "{\"cmd\":\"ping\"}\n").find("\"ok\":true") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Helper() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
};

void BM_PingsDuringStart(benchmark::State& state) {
  Helper helper;
  std::vector<double> latencies;
  long peakRss = 0;
  long idleRss = rssKiB(helper.pid, "VmRSS:");
  for (auto _ : state) {
    std::vector<int> watchers(50, -1);
    for (int& fd : watchers) request(helper.sock, "{\"cmd\":\"watch\"}\n", &fd);
    std::thread starter([&] {
      request(helper.sock,
              "{\"cmd\":\"start\",\"node\":{\"name\":\"n\",\"server\":\"198.18.0.2\",\"port\":443,"
              "\"password\":\"p\",\"transport\":\"tcp\",\"protocolType\":\"trojan\",\"tls\":true},"
              "\"settings\":{\"mode\":\"direct\",\"adBlock\":false}}\n");
    });
    // Wait until the start holds the lock (the core has been recorded).
    auto limit = Clock::now() + std::chrono::seconds(5);
    while (request(helper.sock, "{\"cmd\":\"ping\"}\n").find("\"running\":true") ==
           std::string::npos) {
      if (Clock::now() > limit) {
        state.SkipWithError("the start never recorded its core");
        starter.join();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> round(200);
    std::vector<std::thread> pingers;
    for (int i = 0; i < 200; ++i) {
      pingers.emplace_back([&, i] {
        auto t0 = Clock::now();
        std::string a = request(helper.sock, "{\"cmd\":\"ping\"}\n");
        round[i] =
            a.empty() ? 1e9 : std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      });
    }
    for (auto& t : pingers) t.join();
    peakRss = std::max(peakRss, rssKiB(helper.pid, "VmRSS:"));
    latencies.insert(latencies.end(), round.begin(), round.end());
    for (int fd : watchers) ::close(fd);
    starter.join();
    request(helper.sock, "{\"cmd\":\"stop\"}\n");
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = latencies.back();
  state.counters["rss_idle_KiB"] = static_cast<double>(idleRss);
  state.counters["rss_peak_KiB"] = static_cast<double>(peakRss);
  state.counters["hwm_KiB"] = static_cast<double>(rssKiB(helper.pid, "VmHWM:"));
}
BENCHMARK(BM_PingsDuringStart)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
