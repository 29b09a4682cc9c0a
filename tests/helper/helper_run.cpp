#include "tests/helper/helper_run.h"

#include "internal/core/link/helper_protocol.h"
#include "tests/support/bounded.h"
#include "tests/support/networksetup_state.h"
#include "tests/support/nodes.h"
#include "tests/support/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvale::testhelper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string HelperBinary() { return KORVALE_HELPER_BIN; }
std::string StandInBinary() { return KORVALE_NETWORKSETUP_BIN; }
std::string FakeCoreBinary() { return KORVALE_FAKE_CORE_BIN; }

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return testkit::WaitUntil(cond, limit);
}

nlohmann::json EffectiveSettings(const nlohmann::json& standIn) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& svc : standIn.value("services", nlohmann::json::array())) {
    nlohmann::json e = {{"name", svc.value("name", "")},
                        {"bypass", svc.value("bypass", nlohmann::json::array())}};
    for (const char* k : {"web", "secure", "socks"}) {
      const auto& ep = svc[k];
      // A proxy without a server has no effect: it counts as off.
      bool on = ep.value("enabled", false) && !ep.value("server", "").empty();
      e[k] = on ? nlohmann::json{{"on", true},
                                 {"server", ep.value("server", "")},
                                 {"port", ep.value("port", 0)}}
                : nlohmann::json{{"on", false}};
    }
    out.push_back(e);
  }
  return out;
}

nlohmann::json UserProxyState() {
  using testkit::StandInProxy;
  nlohmann::json s;
  s["services"] = nlohmann::json::array({
      testkit::UserWiFiService(),
      {{"name", "Bluetooth PAN"},
       {"enabled", false},
       {"web", StandInProxy(false, "", 0)},
       {"secure", StandInProxy(false, "", 0)},
       {"socks", StandInProxy(false, "", 0)},
       {"bypass", nlohmann::json::array()}},
      {{"name", "Ethernet"},
       {"enabled", true},
       {"web", StandInProxy(false, "", 0)},
       {"secure", StandInProxy(false, "", 0)},
       {"socks", StandInProxy(true, "socks.corp", 1080)},
       {"bypass", nlohmann::json::array()}},
  });
  s["failures"] = nlohmann::json::array();
  return s;
}

HelperRun::HelperRun(RunOptions options) : options_(std::move(options)) {
  fs::create_directories(dataDir() + "/bin");
  std::ofstream(dataDir() + "/allowed-uid") << " " << options_.allowedUID << "\n";
  if (options_.core == Core::kReal) {
    auto core = testkit::SingBoxPath();
    if (core.ok()) fs::create_symlink(*core, dataDir() + "/bin/sing-box");
  } else if (options_.core == Core::kFake) {
    fs::create_symlink(FakeCoreBinary(), dataDir() + "/bin/sing-box");
    std::ofstream(dataDir() + "/bin/fake-sing-box.mode") << options_.fakeMode;
  }
  WriteStandIn(UserProxyState());
  writeLayout();
}

void HelperRun::writeLayout() const {
  nlohmann::json layout;
  layout["dataDir"] = dataDir();
  layout["logDir"] = logDir();
  layout["networksetup"] = StandInBinary();
  layout["proxyPrefsFile"] = standInState();
  layout["ps"] = "/bin/ps";
  layout["adminGroup"] = "adm";
  layout.update(options_.timings);
  std::ofstream(dir_.File("layout.json"), std::ios::trunc) << layout.dump();
}

void HelperRun::SetLayoutMember(const std::string& key, const nlohmann::json& value) {
  options_.timings[key] = value;
  writeLayout();
}

HelperRun::~HelperRun() {
  if (proc_) proc_->Stop();
  // A helper that was killed leaves its core running, orphaned; whatever runs
  // from this layout's "bin" goes with the test.
  const std::string bin = dataDir() + "/bin/";
  for (pid_t pid : ProcessesMatching(bin)) ::kill(pid, SIGKILL);
  // So does a tool it was running (a stand-in told to hang outlives a
  // helper killed before the tool's time limit).
  for (pid_t pid : StandInsOf(*this)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(
      Eventually([&] { return ProcessesMatching(bin).empty() && StandInsOf(*this).empty(); }, 5s))
      << "processes of this test's helper are left";
  // A sanitizer report in the helper fails the test that ran it.
  std::string err = HelperStderr();
  for (const char* marker : {"ERROR: AddressSanitizer", "runtime error:",
                             "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer"}) {
    EXPECT_EQ(err.find(marker), std::string::npos) << "helper stderr:\n" << err;
  }
}

Status HelperRun::Start() {
  if (options_.core == Core::kReal) {
    auto core = testkit::SingBoxPath();
    if (!core.ok()) return core.error();
  }
  if (options_.netns == nullptr) {
    auto ns = testkit::NetNamespace::Create();
    if (!ns.ok()) return ns.error();
    ns_ = std::make_unique<testkit::NetNamespace>(std::move(ns).value());
  }
  std::vector<std::string> env = {
      "KORVALE_HELPER_LAYOUT=" + dir_.File("layout.json"),
      "KORVALE_NETWORKSETUP_STATE=" + standInState(),
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  testkit::ProcessOptions po;
  po.argv = options_.launch.empty() ? std::vector<std::string>{HelperBinary()} : options_.launch;
  po.netns = options_.netns != nullptr ? options_.netns : ns_.get();
  po.env = env;
  po.logPath = dir_.File("helper-stderr.log");
  auto proc = testkit::Process::Start(po);
  if (!proc.ok()) return proc.error();
  proc_ = std::move(proc).value();
  ++starts_;
  bool up = Eventually(
      [&] {
        if (!proc_->Running()) return true;
        int fd = testkit::ConnectUnix(socketPath());
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      20s);
  if (!up || (!proc_->Running() && !options_.mayExit)) {
    return Error("helper did not come up:\n" + HelperStderr());
  }
  return Status::Ok();
}

void HelperRun::Kill() {
  if (!proc_) return;
  ::kill(proc_->pid(), SIGKILL);
  proc_->WaitExit(5s);
}

std::optional<int> HelperRun::Terminate(std::chrono::milliseconds limit) {
  ::kill(proc_->pid(), SIGTERM);
  return proc_->WaitExit(limit);
}

std::string HelperRun::Exchange(const std::string& bytes, std::chrono::milliseconds limit,
                                bool closeWrite) const {
  int fd = testkit::ConnectUnix(socketPath());
  if (fd < 0) return "<connect failed>";
  (void)testkit::SendAll(fd, bytes);
  if (closeWrite) ::shutdown(fd, SHUT_WR);
  std::string out = testkit::ReadUntilClose(fd, limit, false);
  ::close(fd);
  return out;
}

nlohmann::json HelperRun::Call(const nlohmann::json& request,
                               std::chrono::milliseconds limit) const {
  std::string answer = Exchange(request.dump() + "\n", limit);
  if (answer.empty()) return nullptr;
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded()) return "<not json: " + answer + ">";
  return j;
}

nlohmann::json HelperRun::Start(const Node& node, const Settings& settings) const {
  HelperRequest req;
  req.Cmd = HelperCommand::kStart;
  req.Node = node;
  req.Settings = settings;
  std::string answer = Exchange(EncodeHelperRequest(req) + "\n", 30s);
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded()) return "<no answer: " + answer + ">";
  return j;
}

int HelperRun::OpenWatch() const {
  int fd = testkit::ConnectUnix(socketPath());
  if (fd < 0) return -1;
  (void)testkit::SendAll(fd, "{\"cmd\":\"watch\"}\n");
  std::string answer = testkit::ReadUntilClose(fd, 5s, true);
  if (answer != "{\"ok\":true}\n") {
    ::close(fd);
    return -1;
  }
  return fd;
}

Node HelperRun::TestNode() {
  Node n = testkit::TestNode();
  n.SNI = "proxy.test";
  return n;
}

Settings HelperRun::TestSettings() {
  Settings s = DefaultSettings();
  s.Mode = "direct";
  s.AdBlock = false;
  return s;
}

std::string HelperRun::HelperLog() const {
  return testkit::ReadFileOrEmpty(logDir() + "/helper.log");
}
std::string HelperRun::HelperStderr() const {
  return testkit::ReadFileOrEmpty(dir_.File("helper-stderr.log"));
}

bool HelperRun::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  return Eventually([&] { return HelperLog().find(text) != std::string::npos; }, limit);
}

nlohmann::json HelperRun::ReadStandIn() const {
  return nlohmann::json::parse(testkit::ReadFileOrEmpty(standInState()), nullptr, false);
}

void HelperRun::WriteStandIn(const nlohmann::json& state) const {
  // Under the stand-in's own lock and whole: a run of the stand-in that is
  // under way (the helper may poll it at any time) would otherwise save the
  // state it read before this write over it.
  int lock = ::open((standInState() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  const std::string tmp = standInState() + ".test-tmp";
  std::ofstream(tmp, std::ios::trunc) << state.dump(2);
  std::rename(tmp.c_str(), standInState().c_str());
  if (lock >= 0) ::close(lock);
}

std::vector<pid_t> ProcessesMatching(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testkit::ReadFileOrEmpty(entry.path().string() + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<pid_t> StandInsOf(const HelperRun& helper, const std::string& command) {
  const std::string mine = "KORVALE_NETWORKSETUP_STATE=" + helper.standInState() + '\0';
  std::vector<pid_t> found;
  for (pid_t pid : ProcessesMatching(StandInBinary() + " " + command)) {
    std::string env = testkit::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/environ");
    if (env.find(mine) != std::string::npos) found.push_back(pid);
  }
  return found;
}

bool ProcessAlive(pid_t pid) {
  std::string stat = testkit::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace korvale::testhelper
