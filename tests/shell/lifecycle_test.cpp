// The shells' shared lifecycle without a window: which URLs are the page's,
// the order of hooks, dialogs and calls at close and teardown, and the
// reloads of a crashed web process.
#include "app/shell/lifecycle.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ShellPage, OnlyOurOwnFilesAreServedAndVisited) {
  struct Case {
    const char* url;
    const char* file;  // nullptr: none
  };
  const Case cases[] = {
      {"korvale://app/", "index.html"},
      {"korvale://app/index.html?tab=nodes#top", "index.html"},
      {"korvale://app/app.js", "app.js"},
      {"korvale://app/missing.js", nullptr},
      {"korvale://app", nullptr},
      {"korvale://other/index.html", nullptr},
      {"https://example.com/index.html", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const EmbeddedFile* file = PageFileForUrl(c.url);
    if (c.file == nullptr) {
      EXPECT_EQ(file, nullptr);
    } else {
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->path, c.file);
      EXPECT_TRUE(IsPageUrl(c.url));
    }
  }
  EXPECT_FALSE(IsPageUrl("https://example.com/"));
  const auto headers = PageResponseHeaders();
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers[0].first, "Content-Security-Policy");
  EXPECT_TRUE(headers[0].second.starts_with("default-src 'none'"));
}

TEST(ShellDialog, ButtonsAnswerWithTheirLabelsAndKeys) {
  QuestionDialog d;
  d.buttons = {"卸载", "取消"};
  d.defaultButton = "取消";
  d.cancelButton = "取消";  // one button both default and cancel
  EXPECT_EQ(DialogAnswer(d, 0), "卸载");
  EXPECT_EQ(DialogAnswer(d, 1), "取消");
  EXPECT_EQ(DialogAnswer(d, -1), "取消");  // Escape, closed
  EXPECT_EQ(DialogAnswer(d, 2), "取消");
  struct Case {
    size_t index;
    bool returnKey, escapeKey;
  };
  for (const Case& c : {Case{0, false, false}, Case{1, true, true}, Case{2, false, false}}) {
    SCOPED_TRACE(c.index);
    const DialogKeys keys = KeysOfButton(d, c.index);
    EXPECT_EQ(keys.returnKey, c.returnKey);
    EXPECT_EQ(keys.escapeKey, c.escapeKey);
  }
}

// A shell without a window: the UI thread's queue is a list the test runs.
struct Harness {
  ShellOptions options;
  std::mutex mu;  // guards log and posted
  std::vector<std::string> log;
  std::vector<std::function<void()>> posted;
  ShellLifecycle* life = nullptr;  // never deleted, as a shell's is not

  Harness() {
    options.onStartup = [this](Shell*) {
      std::this_thread::sleep_for(50ms);
      record("startup");
    };
    options.onBeforeClose = [this] {
      std::this_thread::sleep_for(50ms);
      record("before-close");
    };
    options.onShutdown = [this] { record("shutdown"); };
    life = new ShellLifecycle(
        options,
        [this](std::function<void()> fn) {
          std::lock_guard lock(mu);
          posted.push_back(std::move(fn));
        },
        [this] { record("finish-close"); });
  }
  void record(const std::string& what) {
    std::lock_guard lock(mu);
    log.push_back(what);
  }
  void runPosted() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(posted);
    }
    for (auto& fn : now) fn();
  }
};

// A harness that lives until the process ends, as a shell's lifecycle does
// (calls left at the teardown deadline may still use it). Held here, so that
// the leak checker sees it as kept, not lost.
Harness* keptHarness() {
  static std::mutex mu;
  static auto* kept = new std::vector<Harness*>;  // never destroyed
  std::lock_guard lock(mu);
  kept->push_back(new Harness());
  return kept->back();
}

TEST(ShellLifecycleTest, HooksEndBeforeTheShutdownHookAndCloseRunsOnce) {
  auto* h = keptHarness();
  h->life->Started(nullptr);
  EXPECT_TRUE(h->life->BeginClose());
  EXPECT_FALSE(h->life->BeginClose());  // a second close does nothing
  EXPECT_TRUE(h->life->Teardown());
  h->runPosted();  // the before-close hook asked for the window to go
  ASSERT_EQ(h->log.size(), 4u);
  EXPECT_EQ(h->log[2], "shutdown");  // after both hooks, whatever their order
  EXPECT_EQ(h->log[3], "finish-close");
  EXPECT_TRUE(h->life->Teardown());  // once only
  EXPECT_EQ(h->log.size(), 4u);
}

TEST(ShellLifecycleTest, DialogsAndCallsEndWithTheWindow) {
  auto* h = keptHarness();
  auto asked = h->life->OpenDialog();
  ASSERT_TRUE(asked.ok());
  auto waiting = std::async(std::launch::async, [d = *asked] { return d->Wait(); });
  std::atomic<bool> ran{false};
  ASSERT_TRUE(h->life->StartCall([&] { ran = true; }));
  h->life->Teardown();
  EXPECT_TRUE(ran);  // joined
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  Result<std::string> answer = waiting.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), kWindowClosed);

  EXPECT_TRUE(h->life->Closed());
  EXPECT_FALSE(h->life->OpenDialog().ok());
  EXPECT_FALSE(h->life->StartCall([] { ADD_FAILURE() << "a call ran after teardown"; }));
}

// With a deadline a call that does not return is left to the process's
// exit; without one, teardown waits for it.
TEST(ShellLifecycleTest, TeardownJoinsCallsOrLeavesThemAtTheDeadline) {
  for (bool withDeadline : {true, false}) {
    SCOPED_TRACE(withDeadline ? "deadline" : "no deadline");
    auto* h = keptHarness();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(h->life->StartCall([released, ended] {
      released.wait();
      *ended = true;
    }));
    std::thread releaser([release] {
      std::this_thread::sleep_for(300ms);
      release->set_value();
    });
    const auto started = Clock::now();
    if (withDeadline) {
      EXPECT_FALSE(h->life->Teardown(started + 50ms));
      EXPECT_FALSE(*ended);
      EXPECT_LT(Clock::now() - started, 250ms);
    } else {
      EXPECT_TRUE(h->life->Teardown());
      EXPECT_TRUE(*ended);
    }
    releaser.join();
  }
}

TEST(ShellLifecycleTest, ACrashingPageIsReloadedThreeTimes) {
  auto* h = keptHarness();
  std::vector<bool> reloads(5);
  for (size_t i = 0; i < reloads.size(); ++i) reloads[i] = h->life->MayReload();
  EXPECT_EQ(reloads, (std::vector<bool>{true, true, true, false, false}));
}

}  // namespace
}  // namespace korvale
