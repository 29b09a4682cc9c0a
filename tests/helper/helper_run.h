// The helper as a real process for tests: a temporary layout (data and log
// directories, the networksetup stand-in with its own state file, a core in
// "bin"), the test build of the helper started in a network namespace of its
// own, and raw access to its control socket.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/core/model/models.h"
#include "tests/support/netns.h"
#include "tests/support/testing.h"

namespace korvale::testhelper {

using namespace std::chrono_literals;

enum class Core { kReal, kFake, kNone };

struct RunOptions {
  Core core = Core::kReal;
  std::string fakeMode = "ok";  // the fake core's mode file (first line mode, then its output)
  uint32_t allowedUID = 501;
  // Members of the layout file over the test defaults (e.g. "idleAfterWatcherMs", "ps").
  nlohmann::json timings = nlohmann::json::object();
  std::vector<std::string> launch{};  // argv instead of the helper alone
  bool mayExit = false;               // Start() succeeds also when the helper exits at once
  // The namespace to run in (it must outlive the run); null: a fresh empty one per Start().
  const testkit::NetNamespace* netns = nullptr;
};

class HelperRun {
 public:
  explicit HelperRun(RunOptions options = {});
  ~HelperRun();

  // Starts the helper (again) in a fresh namespace and waits for its socket.
  Status Start();
  // Sends SIGKILL and reaps it: a crash.
  void Kill();
  // SIGTERM; the exit status within `limit`.
  std::optional<int> Terminate(std::chrono::milliseconds limit = 10s);
  testkit::Process* process() { return proc_.get(); }

  // One connection: writes `bytes`, then reads until the helper closes or
  // `limit` passes. Without `closeWrite` the write side stays open.
  std::string Exchange(const std::string& bytes, std::chrono::milliseconds limit = 5s,
                       bool closeWrite = false) const;
  // A request line and its decoded answer (a null json when none came).
  nlohmann::json Call(const nlohmann::json& request, std::chrono::milliseconds limit = 30s) const;
  nlohmann::json Start(const Node& node, const Settings& settings) const;
  // An open watch connection (its descriptor), after its "ok" answer; -1 on failure.
  int OpenWatch() const;

  // A node and settings the real core runs without reaching anything.
  static Node TestNode();
  static Settings TestSettings();

  const testkit::TempDir& dir() const { return dir_; }
  std::string dataDir() const { return dir_.File("data"); }
  std::string logDir() const { return dir_.File("log"); }
  std::string socketPath() const { return dataDir() + "/helper.sock"; }
  std::string HelperLog() const;  // "helper.log"
  std::string HelperStderr() const;
  // Waits until helper.log contains `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) const;

  // The networksetup stand-in's state file and direct calls of the stand-in.
  std::string standInState() const { return dir_.File("networksetup.json"); }
  nlohmann::json ReadStandIn() const;
  void WriteStandIn(const nlohmann::json& state) const;

  const RunOptions& options() const { return options_; }
  // The helper's network namespace (after Start), where its core listens.
  const testkit::NetNamespace& netns() const { return *ns_; }
  // Changes one member of the layout file for the next Start().
  void SetLayoutMember(const std::string& key, const nlohmann::json& value);
  void SetLaunch(std::vector<std::string> argv) { options_.launch = std::move(argv); }

 private:
  void writeLayout() const;
  RunOptions options_;
  testkit::TempDir dir_;
  std::unique_ptr<testkit::NetNamespace> ns_;
  std::unique_ptr<testkit::Process> proc_;
  int starts_ = 0;
};

// Paths of the programs built with the tests.
std::string HelperBinary();
std::string StandInBinary();
std::string FakeCoreBinary();

// The processes whose command line contains `needle`.
std::vector<pid_t> ProcessesMatching(const std::string& needle);
// Runs of the networksetup stand-in with `command` in their arguments ("" for
// any) that belong to `helper` (other tests run the stand-in at the same time:
// each helper's runs carry its own state file in their environment).
std::vector<pid_t> StandInsOf(const HelperRun& helper, const std::string& command = "");
bool ProcessAlive(pid_t pid);
// Polls `cond` every 20 ms until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// What a user sees of the stand-in's services: for each proxy whether it is on
// and, when it is, its server and port (a restore leaves the host and port of
// a switched-off proxy as the helper set them), and the bypass domains.
nlohmann::json EffectiveSettings(const nlohmann::json& standIn);

// The default stand-in state of tests: two services with user settings.
nlohmann::json UserProxyState();

}  // namespace korvale::testhelper
