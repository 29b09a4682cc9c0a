#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/base/stop_token.h"
#include "internal/core/model/model_json.h"
#include "internal/core/store/store.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvale-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  void writeState(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "state.json", std::ios::binary) << text;
  }
  std::string readState() {
    std::ifstream in(dir_ / "state.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::unique_ptr<Store> open() { return Store::NewStoreIn(dir_.string()); }

  fs::path dir_;
};

Status setMode(State& s, const char* mode) {
  s.Settings.Mode = mode;
  return Status::Ok();
}

TEST_F(StoreTest, MissingFileGivesDefaultsAndFirstUpdateWritesThem) {
  auto store = open();
  State s = store->Snapshot();
  EXPECT_EQ(s, NewState());
  ASSERT_TRUE(store->Update([](State& st) { return setMode(st, "direct"); }).ok());
  auto saved = DecodeStateFile(readState());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->State.Settings.Mode, "direct");
  EXPECT_TRUE(saved->State.Settings.AdBlock);
  EXPECT_EQ(saved->State.Settings.AutoUpdateHours, 6);
  struct stat st {};
  ASSERT_EQ(::stat(store->StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(StoreTest, CreatesMissingDirectoriesAndLeavesExistingModes) {
  fs::path nested = dir_ / "a" / "b";
  auto store = Store::NewStoreIn(nested.string());
  ASSERT_TRUE(fs::is_directory(nested));
  ASSERT_TRUE(store->Update([](State&) { return Status::Ok(); }).ok());

  ::chmod(nested.c_str(), 0700);
  (void)Store::NewStoreIn(nested.string());
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, LoadCases) {
  struct Case {
    const char* name;
    std::string file;
    std::string mode;
    bool adBlock;
    int64_t hours;
  } cases[] = {
      {"partial settings", R"({"settings":{"mode":"global"}})", "global", true, 6},
      {"nodes null", R"({"settings":{"autoUpdateHours":0},"nodes":null})", "rule", true, 0},
      {"cut off", R"({"settings":{"mode":"global","adBlock":false)", "rule", true, 6},
      {"wrong type keeps nothing", R"({"settings":{"mode":"global","adBlock":1}})", "rule", true,
       6},
      {"not json", "hello", "rule", true, 6},
      {"bad time", R"({"settings":{"mode":"direct"},"lastUpdated":"x"})", "rule", true, 6},
      {"empty", "", "rule", true, 6},
      {"null", "null", "rule", true, 6},
      {"trailing text", R"({"settings":{"mode":"global"}} x)", "rule", true, 6},
      {"unknown keys", R"({"settings":{"mode":"direct","Theme":1},"extra":{"a":[]}})", "direct",
       true, 6},
  };
  for (const Case& c : cases) {
    writeState(c.file);
    State s = open()->Snapshot();
    EXPECT_EQ(s.Settings.Mode, c.mode) << c.name;
    EXPECT_EQ(s.Settings.AdBlock, c.adBlock) << c.name;
    EXPECT_EQ(s.Settings.AutoUpdateHours, c.hours) << c.name;
    EXPECT_TRUE(s.Subscriptions.empty()) << c.name;
  }
}

TEST_F(StoreTest, NullNodesAreSavedAsEmptyListAndBrokenFileIsReplaced) {
  writeState(R"({"nodes":null,"settings":{"mode":"glo)");
  auto store = open();
  ASSERT_TRUE(store->Update([](State&) { return Status::Ok(); }).ok());
  std::string text = readState();
  EXPECT_NE(text.find("\"subscriptions\": []"), std::string::npos);
  EXPECT_TRUE(DecodeStateFile(text).ok());
}

TEST_F(StoreTest, FailedChangeSavesNothing) {
  writeState(R"({"settings":{"mode":"global"}})");
  auto store = open();
  Status s = store->Update([](State& st) -> Status {
    (void)st;
    return Error("请先选择一个节点");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "请先选择一个节点");
  EXPECT_EQ(readState(), R"({"settings":{"mode":"global"}})");
}

TEST_F(StoreTest, UnwritableDirectoryReturnsErrorAndKeepsChangeInMemory) {
  auto store = open();
  State before = store->Snapshot();
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) {
    // Root ignores directory modes; a missing directory fails the same way.
    fs::remove_all(dir_);
  }
  Status s = store->Update([](State& st) { return setMode(st, "direct"); });
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("state.json.tmp"), std::string::npos) << s.error().text();
  EXPECT_EQ(store->Snapshot().Settings.Mode, "direct");
  EXPECT_EQ(before.Settings.Mode, "rule");  // snapshots are independent copies
}

// Snapshots share the node lists with the store until one side changes
// them: a change on either side, in place or by adding, must not reach the
// other, and what the store saves is its own list.
TEST_F(StoreTest, SnapshotsAndTheStoreChangeTheirNodesApart) {
  auto store = open();
  const auto node = [](const std::string& name) {
    Node n;
    n.Name = name;
    n.Server = "192.0.2.1";
    n.Port = 443;
    return n;
  };
  ASSERT_TRUE(store
                  ->Update([&](State& s) {
                    CurrentSubscription(s).Nodes = {node("a"), node("b")};
                    return Status::Ok();
                  })
                  .ok());
  const State before = store->Snapshot();
  ASSERT_TRUE(store
                  ->Update([&](State& s) {
                    CurrentSubscription(s).Nodes[0].Name = "a2";
                    CurrentSubscription(s).Nodes.push_back(node("c"));
                    return Status::Ok();
                  })
                  .ok());
  const std::vector<Node> old = {node("a"), node("b")};
  const std::vector<Node> now = {node("a2"), node("b"), node("c")};
  EXPECT_EQ(CurrentSubscription(before).Nodes.get(), old);

  State mine = store->Snapshot();
  CurrentSubscription(mine).Nodes[1].Name = "mine";
  CurrentSubscription(mine).Nodes.clear();
  EXPECT_EQ(CurrentSubscription(store->Snapshot()).Nodes.get(), now);
  auto saved = DecodeStateFile(readState());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(CurrentSubscription(saved->State).Nodes.get(), now);
}

TEST_F(StoreTest, ConcurrentSnapshotsAndUpdatesSeeWholeStates) {
  auto store = open();
  std::vector<JoiningThread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Status s = store->Update([&](State& st) {
          st.Settings.CustomProxyRules = std::to_string(t) + ":" + std::to_string(i);
          st.Settings.CustomDirectRules = st.Settings.CustomProxyRules;
          CurrentSubscription(st).Quota.Upload++;
          return Status::Ok();
        });
        ASSERT_TRUE(s.ok());
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        State s = store->Snapshot();
        ASSERT_EQ(s.Settings.CustomProxyRules, s.Settings.CustomDirectRules);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(CurrentSubscription(store->Snapshot()).Quota.Upload, 200);
  auto saved = DecodeStateFile(readState());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(CurrentSubscription(saved->State).Quota.Upload, 200);
}

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(KORVALE_SOURCE_DIR) + "/tests/store/fixtures/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a state file of one subscription (the form of release 1.0.0 and of
// every version before lists of subscriptions) holds, read with plain JSON:
// the list of one that loading it gives must hold all of it.
void expectEverythingKept(const std::string& file, const State& s) {
  nlohmann::json old = nlohmann::json::parse(file);
  ASSERT_EQ(s.Subscriptions.size(), 1u);
  const Subscription& sub = s.Subscriptions[0];
  EXPECT_EQ(sub.ID, "1");
  EXPECT_EQ(sub.URL, old["settings"]["subscriptionURL"].get<std::string>());
  EXPECT_EQ(sub.Name, old["subscriptionName"].get<std::string>());
  EXPECT_EQ(sub.CustomName, "");
  ASSERT_TRUE(sub.LastUpdated);
  EXPECT_EQ(FormatRFC3339(*sub.LastUpdated), old["lastUpdated"].get<std::string>());
  nlohmann::json quota = old["traffic"];
  for (const char* live : {"upRate", "downRate", "totalUp", "totalDown"}) quota.erase(live);
  EXPECT_EQ(nlohmann::json(ToJson(sub.Quota)), quota);
  ASSERT_EQ(sub.Nodes.size(), old["nodes"].size());
  for (size_t i = 0; i < sub.Nodes.size(); ++i) {
    EXPECT_EQ(nlohmann::json(ToJson(sub.Nodes[i])), old["nodes"][i]) << i;
  }
  // The settings but the link (now the subscription's) and the first
  // release's proxy backup (now the helper's); the selection names its
  // subscription.
  nlohmann::json settings = old["settings"];
  settings.erase("subscriptionURL");
  settings.erase("proxyBackup");
  std::string selected = settings["selectedNodeID"];
  if (selected.rfind("1|", 0) != 0) selected = "1|" + selected;
  settings["selectedNodeID"] = selected;
  EXPECT_EQ(nlohmann::json(ToJson(s.Settings)), settings);
  EXPECT_NE(FindNode(s, s.Settings.SelectedNodeID), nullptr) << s.Settings.SelectedNodeID;
}

// State files of one subscription: release 1.0.0's (every kind of node, a
// quota with an expiry, a leftover proxy backup) and one written by the last
// version before lists of subscriptions (parsed share links with their
// options, a selection with its subscription's id). Loading each keeps
// everything it holds and saves it once, at once, as a list of one.
TEST_F(StoreTest, FilesOfOneSubscriptionAreReadIntoAListWithoutLoss) {
  for (const char* fixture : {"state-1.0.0.json", "state-one-subscription.json"}) {
    SCOPED_TRACE(fixture);
    const std::string file = readFixture(fixture);
    ASSERT_FALSE(file.empty());
    fs::remove_all(dir_);
    writeState(file);
    const State s = open()->Snapshot();
    expectEverythingKept(file, s);

    const std::string saved = readState();
    EXPECT_NE(saved, file) << "written again in today's form";
    EXPECT_EQ(saved.find("proxyBackup"), std::string::npos);
    auto back = DecodeStateFile(saved);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->State, s);
    EXPECT_FALSE(back->OlderForm);

    // Up to date now: a second start leaves the file as it is.
    const auto mtime = fs::last_write_time(dir_ / "state.json");
    EXPECT_EQ(open()->Snapshot(), s);
    EXPECT_EQ(fs::last_write_time(dir_ / "state.json"), mtime);
  }
}

// A few values of the first release's file by name, so that the generic
// comparison above cannot pass by reading both sides the same wrong way.
TEST_F(StoreTest, FileOfTheFirstReleaseKeepsItsNodesQuotaAndSelection) {
  writeState(readFixture("state-1.0.0.json"));
  const State s = open()->Snapshot();
  const Subscription& sub = CurrentSubscription(s);
  EXPECT_EQ(sub.URL, "https://sub.example.com/api/v1/client/subscribe?token=0f3c&flag=clash");
  EXPECT_EQ(sub.Name, "极速云 & 朋友");
  ASSERT_EQ(sub.Nodes.size(), 6u);
  EXPECT_EQ(sub.Nodes[4].Options->ServerPorts,
            (std::vector<std::string>{"20000:30000", "443:443"}));
  EXPECT_EQ(sub.Nodes[5].Options->UDP, false);
  EXPECT_EQ(FormatRFC3339(*sub.LastUpdated), "2026-12-30T21:15:07.25+08:00");
  EXPECT_EQ(sub.Quota.Total, 214748364800);
  ASSERT_TRUE(sub.Quota.Expire);
  EXPECT_EQ(FormatRFC3339(*sub.Quota.Expire), "2027-06-30T00:00:00+08:00");
  EXPECT_EQ(s.Settings.LatencyTestURL, "https://cp.example.org/generate_204");
  const Node* selected = FindNode(s, s.Settings.SelectedNodeID);
  ASSERT_NE(selected, nullptr) << s.Settings.SelectedNodeID;
  EXPECT_EQ(selected->Name, "🇯🇵 日本 02 <IPLC>");
}

// A crash, forced quit or power loss can leave a state.json.tmp longer than
// the next save writes: that save must replace it whole, not keep its tail,
// or the state file no longer loads and the next start loses everything.
TEST_F(StoreTest, SaveAfterInterruptedSaveReplacesTheLongerLeftover) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "state.json.tmp", std::ios::binary)
      << "{\"settings\":" << std::string(64 * 1024, ' ') << "\"tail of an older save\"}";
  auto store = open();
  ASSERT_TRUE(store->Update([](State& st) { return setMode(st, "global"); }).ok());

  auto saved = DecodeStateFile(readState());
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->State.Settings.Mode, "global");
  EXPECT_EQ(open()->Snapshot().Settings.Mode, "global");
}

// A process killed in the middle of a loop of saves never leaves a state file
// that fails to load.
TEST_F(StoreTest, KilledWriterNeverLeavesBrokenFile) {
  for (int round = 0; round < 8; ++round) {
    fs::remove_all(dir_);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = Store::NewStoreIn(dir_.string());
      for (int64_t i = 0;; ++i) {
        (void)store->Update([&](State& st) {
          st.Settings.CustomProxyRules = std::string(size_t(1000 + i % 5000), 'x');
          CurrentSubscription(st).Quota.Upload = i;
          return Status::Ok();
        });
      }
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!fs::exists(dir_ / "state.json")) continue;
    auto loaded = DecodeStateFile(readState());
    EXPECT_TRUE(loaded.ok()) << "round " << round;
  }
}

}  // namespace
}  // namespace korvale
