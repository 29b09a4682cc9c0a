#include "tests/app/app_fixture.h"
#include "tests/support/bounded.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/base/log.h"
#include "internal/core/base/stop_token.h"

namespace korvale::apptest {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "app";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::string templ = (fs::temp_directory_path() / ("kv-" + name + tag + "-XXXXXX")).string();
  // Unix socket paths are short (108 bytes): keep the directory name bounded.
  if (templ.size() > 80)
    templ = (fs::temp_directory_path() / ("kv-app" + tag + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  if (std::getenv("KORVALE_KEEP_TMP") != nullptr) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// RecordingShell

void RecordingShell::EmitEvent(const std::string& name, const std::string& payloadJson) {
  nlohmann::json payload = nlohmann::json::parse(payloadJson);
  std::lock_guard lock(mu_);
  events_.push_back({name, std::move(payload)});
}

Result<std::string> RecordingShell::AskQuestion(const QuestionDialog& dialog) {
  std::lock_guard lock(mu_);
  dialogs_.push_back(dialog);
  if (answers_.empty()) return dialog.cancelButton;
  Result<std::string> a = answers_.front();
  answers_.pop_front();
  return a;
}

void RecordingShell::Answer(Result<std::string> answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

Status RecordingShell::CopyText(const std::string& text) {
  std::lock_guard lock(mu_);
  if (!clipboardError_.empty()) return Error(clipboardError_);
  copied_.push_back(text);
  return Status::Ok();
}

std::vector<std::string> RecordingShell::Copied() const {
  std::lock_guard lock(mu_);
  return copied_;
}

void RecordingShell::FailClipboard(const std::string& why) {
  std::lock_guard lock(mu_);
  clipboardError_ = why;
}

std::vector<RecordingShell::Event> RecordingShell::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingShell::Event> RecordingShell::Events(const std::string& name) const {
  std::vector<Event> out;
  for (auto& e : Events()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> RecordingShell::StateStatuses() const {
  std::vector<std::string> out;
  for (auto& e : Events("status")) out.push_back(e.payload.at("status").get<std::string>());
  return out;
}

std::vector<QuestionDialog> RecordingShell::Dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

void RecordingShell::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  dialogs_.clear();
}

// SubscriptionServer

SubscriptionServer::SubscriptionServer() {
  server_.http().Get(R"(/sub/.*)", [this](const httplib::Request&, httplib::Response& res) {
    ++hits;
    std::lock_guard lock(mu_);
    res.status = status_;
    for (auto& [k, v] : headers_) res.set_header(k, v);
    res.set_content(body_, "text/plain");
  });
  server_.http().set_keep_alive_max_count(1);  // no idle connection holds the stop up
  server_.Start();
}

void SubscriptionServer::Serve(int status, std::string body, httplib::Headers headers) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  headers_ = std::move(headers);
}

std::string SubscriptionServer::Link(const std::string& token) const {
  return server_.base() + "/sub/" + token;
}

std::string TrojanLinks(int n, const std::string& prefix) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "trojan://secret" + std::to_string(i) + "@192.0.2." + std::to_string(i) +
           ":443?sni=example.com#" + prefix + "%20" + std::to_string(i) + "\n";
  }
  return out;
}

std::string OsascriptStandIn() { return std::string(KORVALE_BINARY_DIR) + "/tools/osascript"; }
std::string LaunchctlStandIn() { return std::string(KORVALE_BINARY_DIR) + "/tools/launchctl"; }

AppOptions TestOptions(const ScratchDir& dir, const std::string& socket, int clashPort) {
  AppOptions o;
  o.dataDir = dir.File("data");
  o.resourceDir = dir.File("resources");
  fs::create_directories(o.resourceDir);
  o.helperSocket = socket;
  o.osascriptPath = OsascriptStandIn();
  o.launchAgent.homeDir = dir.File("home");
  o.launchAgent.executablePath = "/Applications/Korvale.app/Contents/MacOS/korvale";
  o.launchAgent.launchctlPath = LaunchctlStandIn();
  o.helperClient.connectTimeout = 500ms;
  o.helperClient.pingDeadline = 1000ms;
  o.helperClient.startDeadline = 3000ms;
  o.helperClient.stopDeadline = 1000ms;
  o.helperClient.proxyDeadline = 1000ms;
  if (clashPort != 0) o.engine.clashPort = clashPort;
  // Absent on purpose: no test runs a probe core unless it says which, and
  // where (a network namespace of its own).
  o.probe.corePath = dir.File("resources/sing-box");
  o.engine.pollPeriod = 50ms;
  o.adminScriptLimit = 5s;
  o.helperReadyWait = 1s;
  o.helperReadyPause = 50ms;
  o.helperWatchPeriod = 50ms;
  o.latencyLimit = 1000ms;
  return o;
}

LogCapture::LogCapture(const ScratchDir& dir) : path_(dir.File("korvale.log")) {
  OpenLogFile(path_);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return testkit::WaitUntil(cond, limit);
}

bool StartUntilTheHelperAnswers(App& app, RecordingShell& shell) {
  app.startup(&shell);
  const bool told = WaitFor([&] {
    for (const auto& e : shell.Events("status")) {
      if (e.payload.value("elevated", false)) return true;
    }
    return false;
  });
  shell.Clear();
  return told;
}

}  // namespace korvale::apptest

namespace korvale::apptest {
namespace {

class FakeProbe final : public DelayProbe {
 public:
  FakeProbe(std::vector<Node> nodes, NodeDelay delay)
      : nodes_(std::move(nodes)), delay_(std::move(delay)) {}
  Result<int64_t> Delay(size_t index, const std::string&, std::chrono::milliseconds limit,
                        StopToken) override {
    return delay_(nodes_.at(index), limit);
  }
  void Stop() override {}

 private:
  std::vector<Node> nodes_;
  NodeDelay delay_;
};

}  // namespace

ProbeStarter FakeProbes(NodeDelay delay) {
  return [delay](const std::vector<Node>& nodes, const Settings&,
                 StopToken) -> Result<std::unique_ptr<DelayProbe>> {
    return std::unique_ptr<DelayProbe>(std::make_unique<FakeProbe>(nodes, delay));
  };
}

}  // namespace korvale::apptest
