// Fixtures of the controller tests: a recording window shell, a subscription
// server, and an App wired in a temporary directory to the shared scripted
// helper and fake Clash API (tests/support).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/shell/shell.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/link/helper_protocol.h"
#include "tests/app/app_test_peer.h"
#include "tests/support/fake_clash.h"
#include "tests/support/local_server.h"
#include "tests/support/nodes.h"
#include "tests/support/scripted_helper.h"

namespace korvale::apptest {

using namespace std::chrono_literals;
using testkit::ClashAnswer;
using testkit::FakeClash;
using testkit::FirstID;
using testkit::ScriptedHelper;

// A fresh directory per test, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "");
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& text, int mode = 0644);

// Records every event, dialog and quit; answers dialogs from a script.
class RecordingShell : public Shell {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  // Keeps the payload parsed back into its tree.
  void EmitEvent(const std::string& name, const std::string& payloadJson) override;
  Result<std::string> AskQuestion(const QuestionDialog& dialog) override;
  void Quit() override { ++quits; }
  // Records the text; fails with `clipboardError` when one is set.
  Status CopyText(const std::string& text) override;

  // The next dialogs' answers; an Error answer makes the dialog fail.
  void Answer(Result<std::string> answer);
  // Every text put on the clipboard, in order.
  std::vector<std::string> Copied() const;
  void FailClipboard(const std::string& why);

  std::vector<Event> Events() const;
  std::vector<Event> Events(const std::string& name) const;
  // The "status" of every "status" event, in order.
  std::vector<std::string> StateStatuses() const;
  std::vector<QuestionDialog> Dialogs() const;
  void Clear();

  std::atomic<int> quits{0};

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::vector<Event> events_;
  std::vector<QuestionDialog> dialogs_;
  std::deque<Result<std::string>> answers_;
  std::vector<std::string> copied_;
  std::string clipboardError_;
};

// Serves GET /sub/<token> with whatever body and headers the test sets, on
// the shared local server.
class SubscriptionServer {
 public:
  SubscriptionServer();
  void Serve(int status, std::string body, httplib::Headers headers = {});
  std::string Link(const std::string& token) const;
  std::atomic<int> hits{0};

 private:
  std::mutex mu_;  // guards the answer
  int status_ = 200;
  std::string body_;
  httplib::Headers headers_;
  testkit::LocalServer server_;  // last: stopped before the answer goes
};

// A share-link list of `n` trojan nodes named "<prefix> <i>" at 192.0.2.<i>.
std::string TrojanLinks(int n, const std::string& prefix = "HK");

// The stand-ins built with the tests.
std::string OsascriptStandIn();
std::string LaunchctlStandIn();

// Options for an App in `dir`, talking to `socket`, with short time limits and
// the stand-in tools; the Clash API at `clashPort` (0: the product's).
AppOptions TestOptions(const ScratchDir& dir, const std::string& socket, int clashPort = 0);

// The application log of this test, for checks of what was logged.
class LogCapture {
 public:
  explicit LogCapture(const ScratchDir& dir);
  std::string Text() const { return ReadAll(path_); }

 private:
  std::string path_;
};

// Waits up to `limit` for `cond`.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s);

// Runs `app`'s start-up hook with `shell` and waits for the status event that
// tells the page the helper answers (start-up's own ping, on App's background
// task), then clears what `shell` recorded: what it records from then on is
// the test's own. The event goes out after the state GetState reads, so a
// wait on GetState alone can clear too early. False when no event came.
bool StartUntilTheHelperAnswers(App& app, RecordingShell& shell);

// A probe stand-in for the gate and quit tests: `delay` answers for each node.
using NodeDelay = std::function<Result<int64_t>(const Node&, std::chrono::milliseconds)>;
ProbeStarter FakeProbes(NodeDelay delay);

// Applies `change` to `app`'s stored state; the test fails when the store
// refuses it.
inline void UpdateState(App& app, const std::function<void(State&)>& change) {
  ASSERT_TRUE(app.store()
                  .Update([&](State& s) {
                    change(s);
                    return Status::Ok();
                  })
                  .ok());
}

// The world of most controller tests: a scratch directory and its log, the
// scripted helper, the fake Clash API, a recording shell and an App wired to
// them. Members are declared so that each outlives what uses it (the App
// goes first).
class ScriptedAppTest : public ::testing::Test {
 protected:
  void updateState(const std::function<void(State&)>& change) { UpdateState(*app, change); }

  ScratchDir dir;
  LogCapture log{dir};
  ScriptedHelper helper{dir.File("helper.sock")};
  FakeClash clash{ScriptedHelper::kSecret};
  RecordingShell shell;
  std::unique_ptr<App> app = NewApp(TestOptions(dir, helper.path(), clash.port()));
};

// A node for tests: the shared Trojan node, on a documentation address.
inline Node MakeNode(const std::string& name, const std::string& server = "192.0.2.1",
                     int64_t port = 443) {
  return testkit::TestNode(name, server, port);
}

}  // namespace korvale::apptest
