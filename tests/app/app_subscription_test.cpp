// The commands that change the stored state, against a local subscription
// server, and the background refresh.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "app/bound_methods.h"
#include "internal/core/base/stop_token.h"
#include "internal/core/model/model_json.h"
#include "tests/app/app_fixture.h"
#include "tests/support/bounded.h"

namespace korvale::apptest {
namespace {

// A loopback server that accepts connections (the kernel's backlog) and
// never answers.
struct StalledServer {
  StalledServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  ~StalledServer() { ::close(fd); }
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;
  int fd = -1;
  int port = 0;
};

SettingsPatch patchWith(const std::function<void(SettingsPatch&)>& set) {
  SettingsPatch p;
  set(p);
  return p;
}

class AppSubscriptionTest : public ::testing::Test {
 protected:
  void update(const std::function<void(State&)>& f) { UpdateState(*app, f); }
  State state() { return app->store().Snapshot(); }

  ScratchDir dir;
  LogCapture log{dir};
  ScriptedHelper helper{dir.File("helper.sock")};
  FakeClash clash{ScriptedHelper::kSecret};
  SubscriptionServer server;
  RecordingShell shell;
  std::unique_ptr<App> app = NewApp([this] {
    auto o = TestOptions(dir, helper.path(), clash.port());
    o.startProbe =
        FakeProbes([](const Node&, std::chrono::milliseconds) -> Result<int64_t> { return 7; });
    return o;
  }());
};

TEST_F(AppSubscriptionTest, AddTrimsTheLinkAndRefusesBlankAndRepeatedOnes) {
  app->startup(&shell);
  server.Serve(200, TrojanLinks(2));
  auto id = app->AddSubscription("  " + server.Link("tok") + " \n");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "1");
  EXPECT_EQ(CurrentSubscription(state()).URL, server.Link("tok"));
  EXPECT_EQ(CurrentSubscription(state()).Nodes.size(), 2u) << "adding downloads at once";
  EXPECT_EQ(state().Settings.SelectedNodeID, "1|192.0.2.1|443|HK 1") << "the first node chosen";
  const State before = state();
  for (auto [link, error] : std::vector<std::pair<std::string, std::string>>{
           {" \t ", "订阅地址不能为空"},
           {server.Link("tok"), "这个订阅已经添加过了：「127.0.0.1」"},
           {"HTTP" + server.Link("tok").substr(4), "这个订阅已经添加过了：「127.0.0.1」"}}) {
    auto again = app->AddSubscription(link);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), error);
    EXPECT_EQ(app->GetState().Error, error);
    EXPECT_EQ(state(), before);
  }
}

// A link is added only when it yields nodes: every way a mistyped link fails
// adds nothing and leaves the working subscription, its nodes and its quota.
TEST_F(AppSubscriptionTest, AFailedAddKeepsNothing) {
  app->startup(&shell);
  server.Serve(200, TrojanLinks(2));
  const std::string good = server.Link("good");
  ASSERT_TRUE(app->AddSubscription(good).ok());
  const State before = state();

  struct Case {
    int status;
    std::string body;
    std::string link;
    std::string error;  // a prefix of the expected text
  } cases[] = {
      {404, TrojanLinks(2), server.Link("typo"), "新的订阅没有添加：订阅服务器返回 HTTP 404"},
      {200, "<!DOCTYPE html><html><body>login</body></html>", server.Link("typo"),
       "新的订阅没有添加：订阅服务器返回了网页"},
      {200, "", server.Link("typo"), "新的订阅没有添加：订阅内容为空"},
      {200, TrojanLinks(2), "http://127.0.0.1:1/sub/typo", "新的订阅没有添加：网络错误："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " " + std::to_string(c.status));
    server.Serve(c.status, c.body);
    const auto st = app->AddSubscription(c.link);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind(c.error, 0), 0u) << st.error().text();
    EXPECT_EQ(app->GetState().Error, st.error().text());
    EXPECT_EQ(state(), before);
  }
}

// A download that hangs ends when the user cancels it: nothing changes, the
// view shows no error, and the next download works.
TEST_F(AppSubscriptionTest, CancelEndsAStalledDownloadAndChangesNothing) {
  app->startup(&shell);
  server.Serve(200, TrojanLinks(2));
  ASSERT_TRUE(app->AddSubscription(server.Link("good")).ok());
  const State before = state();
  ASSERT_TRUE(app->CancelRefresh().ok());  // nothing under way: nothing happens

  StalledServer server;
  const int port = server.port;
  for (bool save : {true, false}) {
    SCOPED_TRACE(save ? "new link" : "refresh");
    const std::string stalled = "http://127.0.0.1:" + std::to_string(port) + "/sub/x";
    if (!save) update([&](State& s) { CurrentSubscription(s).URL = stalled; });
    std::promise<Status> done;
    std::thread t([&] {
      done.set_value(save ? Status(app->AddSubscription(stalled).error())
                          : app->RefreshSubscription("1"));
    });
    auto result = done.get_future();
    // Cancelled as soon as the download is under way (it never ends on its own).
    ASSERT_TRUE(WaitFor(
        [&] {
          (void)app->CancelRefresh();
          return result.wait_for(50ms) == std::future_status::ready;
        },
        10s));
    t.join();
    const Status st = result.get();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(ErrorKind::kCanceled));
    EXPECT_EQ(st.error().text(), kRefreshCanceled);
    EXPECT_EQ(app->GetState().Error, "");
    State after = state();
    CurrentSubscription(after).URL = CurrentSubscription(before).URL;
    EXPECT_EQ(after, before);
  }
  update([&](State& s) { CurrentSubscription(s).URL = CurrentSubscription(before).URL; });
  EXPECT_TRUE(app->RefreshSubscription("1").ok());
}

// What a refresh left out is told once, in the view and in the log, and
// gone after a refresh that left nothing out.
TEST_F(AppSubscriptionTest, RefreshTellsWhatWasLeftOut) {
  app->startup(&shell);
  server.Serve(200, TrojanLinks(1) +
                        "\nvless://id@x.example:443?type=xhttp#a\n"
                        "vless://id@y.example:443?type=xhttp#b\nwireguard://k@w:1#c\n");
  ASSERT_TRUE(app->AddSubscription(server.Link("tok")).ok());
  const std::string notice =
      "已跳过 3 个节点：传输方式 xhttp 不受支持 ×2，链接类型 wireguard 不受支持 ×1";
  EXPECT_EQ(app->GetState().SkippedNotice, notice);
  EXPECT_NE(log.Text().find(notice), std::string::npos);

  server.Serve(200, TrojanLinks(2));
  ASSERT_TRUE(app->RefreshSubscription("1").ok());
  EXPECT_EQ(app->GetState().SkippedNotice, "");
}

TEST_F(AppSubscriptionTest, RefreshKeepsOrReplacesTheSelection) {
  app->startup(&shell);
  server.Serve(200, TrojanLinks(3),
               {{"Subscription-Userinfo", "upload=10; download=20; total=300"}});
  ASSERT_TRUE(app->AddSubscription(server.Link("tok")).ok());
  update([](State& s) { s.Settings.SelectedNodeID = "1|192.0.2.2|443|HK 2"; });

  ASSERT_TRUE(app->RefreshSubscription("1").ok());
  State s = state();
  ASSERT_EQ(CurrentSubscription(s).Nodes.size(), 3u);
  EXPECT_EQ(s.Settings.SelectedNodeID, "1|192.0.2.2|443|HK 2");  // still listed: kept
  EXPECT_EQ(CurrentSubscription(s).Name, "127.0.0.1");           // no announced name: the host
  EXPECT_EQ(CurrentSubscription(s).Quota, (Quota{10, 20, 300, std::nullopt}));

  // Renamed nodes: the old selection is gone, the first node is selected; a
  // subscription without usage resets the quota.
  server.Serve(200, TrojanLinks(2, "JP"),
               {{"Content-Disposition", "attachment; filename=机场.yaml"}});
  ASSERT_TRUE(app->RefreshSubscription("1").ok());
  s = state();
  EXPECT_EQ(s.Settings.SelectedNodeID, "1|192.0.2.1|443|JP 1");
  EXPECT_EQ(CurrentSubscription(s).Name, "机场");
  EXPECT_EQ(CurrentSubscription(s).Quota, Quota{});
}

// A refresh clears the last error and the figures of the nodes it dropped;
// those of the nodes it kept, and of other subscriptions, stay.
TEST_F(AppSubscriptionTest, SuccessfulRefreshClearsErrorAndFiguresOfDroppedNodes) {
  app->startup(&shell);
  server.Serve(200, TrojanLinks(2));
  ASSERT_TRUE(app->AddSubscription(server.Link("tok")).ok());
  update([](State& s) {
    Subscription own = NewSubscription("7");
    own.Nodes = {MakeNode("Mine", "192.0.2.9")};
    s.Subscriptions.push_back(own);
  });
  (void)AppTestPeer(*app).fail("earlier");
  ASSERT_TRUE(app->TestAllLatency().ok());  // the probe below answers for every node
  ASSERT_EQ(app->GetState().Latencies.size(), 3u);

  server.Serve(200, TrojanLinks(1));
  ASSERT_TRUE(app->RefreshSubscription("1").ok());
  EXPECT_EQ(shell.Events("latency").back().payload["latencies"],
            nlohmann::json::parse(R"({"1|192.0.2.1|443|HK 1":7,"7|192.0.2.9|443|Mine":7})"));
  EXPECT_EQ(shell.Events("status").back().payload["error"], "");
}

TEST_F(AppSubscriptionTest, FailedRefreshKeepsEverythingAndNeverShowsTheToken) {
  app->startup(&shell);
  server.Serve(200, TrojanLinks(2));
  const std::string link = server.Link("SECRETTOKEN42") + "?token=QUERYSECRET";
  ASSERT_TRUE(app->AddSubscription(link).ok());
  const State before = state();

  struct Case {
    std::string link;
    std::string error;  // a prefix of the expected text
  } cases[] = {
      {link, "「127.0.0.1」更新失败：订阅服务器返回 HTTP 404"},
      {"http://127.0.0.1:1/sub/SECRETTOKEN42?token=QUERYSECRET",
       "「127.0.0.1」更新失败：网络错误："},
      {"http://no-such-host.invalid/sub/SECRETTOKEN42?token=QUERYSECRET",
       "「127.0.0.1」更新失败：网络错误："},
  };
  server.Serve(404, TrojanLinks(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    update([&](State& s) { CurrentSubscription(s).URL = c.link; });
    const Status st = app->RefreshSubscription("1");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind(c.error, 0), 0u) << st.error().text();
    EXPECT_EQ(st.error().text().find("SECRETTOKEN42"), std::string::npos);
    EXPECT_EQ(st.error().text().find("QUERYSECRET"), std::string::npos);
    State after = state();
    CurrentSubscription(after).URL = CurrentSubscription(before).URL;
    EXPECT_EQ(after, before);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("更新订阅：host=127.0.0.1"), std::string::npos);
  EXPECT_NE(text.find("更新订阅失败："), std::string::npos);
  EXPECT_EQ(text.find("SECRETTOKEN42"), std::string::npos);
  EXPECT_EQ(text.find("QUERYSECRET"), std::string::npos);
  for (const auto& e : shell.Events()) {
    EXPECT_EQ(e.payload.value("error", "").find("SECRETTOKEN42"), std::string::npos);
  }
}

// Quitting ends a refresh whose server accepted the connection and never
// answers, instead of holding the process until the download's time limit.
TEST_F(AppSubscriptionTest, QuittingEndsARefreshUnderWay) {
  StalledServer stalled;
  update([&](State& s) {
    CurrentSubscription(s).URL = "http://127.0.0.1:" + std::to_string(stalled.port) + "/sub";
  });

  Status refreshed = Status::Ok();
  testkit::BoundedCall refresh([&] { refreshed = app->RefreshSubscription("1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app->shutdown();
  refresh.Join(5s, "the refresh under way at the quit");
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().text(), "「127.0.0.1」更新失败：网络错误：请求已取消");
}

TEST_F(AppSubscriptionTest, RefreshOfAMissingOrHandAddedSubscriptionIsRefused) {
  EXPECT_TRUE(app->RefreshAllSubscriptions().ok()) << "nothing to refresh";
  update([](State& s) { CurrentSubscription(s).Nodes = {MakeNode("A")}; });
  for (auto [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"9", "订阅不存在"}, {"1", "手动添加的节点没有订阅链接，不需要更新"}}) {
    const Status st = app->RefreshSubscription(id);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), error);
  }
  EXPECT_TRUE(app->RefreshAllSubscriptions().ok()) << "nodes added by hand are skipped";
}

// The user's own name shows over the provider's and outlives refreshes; an
// empty one, or the provider's own, gives the provider's back.
TEST_F(AppSubscriptionTest, RenameKeepsTheUsersNameThroughRefreshes) {
  server.Serve(200, TrojanLinks(1), {{"Content-Disposition", "attachment; filename=机场.yaml"}});
  ASSERT_TRUE(app->AddSubscription(server.Link("t")).ok());
  const auto shown = [&] { return DisplayName(CurrentSubscription(state())); };
  ASSERT_TRUE(app->RenameSubscription("1", "  主力  ").ok());
  EXPECT_EQ(shown(), "主力");
  ASSERT_TRUE(app->RefreshSubscription("1").ok());
  EXPECT_EQ(shown(), "主力");
  EXPECT_EQ(CurrentSubscription(state()).Name, "机场");
  ASSERT_TRUE(app->RenameSubscription("1", "").ok());
  EXPECT_EQ(shown(), "机场");
  ASSERT_TRUE(app->RenameSubscription("1", "机场").ok());
  EXPECT_EQ(CurrentSubscription(state()).CustomName, "");

  const State before = state();
  for (auto [id, name, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"1", std::string(41, 'x'), "名称太长了，请不要超过 40 个字"},
           {"9", "备用", "订阅不存在"}}) {
    const Status st = app->RenameSubscription(id, name);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), error);
  }
  EXPECT_EQ(state(), before);
  const std::string forty =
      "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  EXPECT_TRUE(app->RenameSubscription("1", forty).ok()) << "40 characters of three bytes fit";
}

// Pasted share links join the subscription of nodes added by hand (made on
// the first paste): new nodes only, whatever protocol, and nothing on a
// paste that brings none.
TEST_F(AppSubscriptionTest, PastedLinksExtendTheHandAddedSubscription) {
  app->startup(&shell);
  server.Serve(200, TrojanLinks(1));
  ASSERT_TRUE(app->AddSubscription(server.Link("t")).ok());
  auto added = app->AddNodes(
      "trojan://pw@192.0.2.7:443?sni=a.example#T\n"
      "ss://YWVzLTI1Ni1nY206c2VjcmV0@192.0.2.8:8388#S\n");
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(*added, 2);
  added = app->AddNodes(
      "hysteria2://pw@192.0.2.9:443?sni=h.example#H\n"
      "trojan://pw@192.0.2.7:443?sni=a.example#T");
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(*added, 1) << "the one already there is not added twice";
  State s = state();
  ASSERT_EQ(s.Subscriptions.size(), 2u);
  const Subscription& own = s.Subscriptions[1];
  EXPECT_TRUE(IsHandAdded(own));
  EXPECT_EQ(DisplayName(own), "手动添加");
  std::vector<std::string> protocols;
  for (const Node& n : own.Nodes) protocols.push_back(n.Protocol);
  EXPECT_EQ(protocols, (std::vector<std::string>{"trojan", "shadowsocks", "hysteria2"}));
  EXPECT_EQ(s.Settings.SelectedNodeID, "1|192.0.2.1|443|HK 1") << "the selection stays";

  for (auto [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"  \n ", "请先粘贴节点的分享链接"},
           {"hello there", "没有添加节点：粘贴的内容里没有可用的节点"},
           {"vless://id@x.example:443?type=xhttp#a",
            "没有添加节点：粘贴的内容里没有可用的节点；已跳过 1 个节点：传输方式 xhttp 不受支持"},
           {"trojan://pw@192.0.2.7:443?sni=a.example#T", "这些节点已经添加过了"}}) {
    auto again = app->AddNodes(text);
    ASSERT_FALSE(again.ok()) << text;
    EXPECT_EQ(again.error().text().rfind(error, 0), 0u) << again.error().text();
    EXPECT_EQ(app->GetState().Error, "") << "told by the field, not the banner";
    EXPECT_EQ(state(), s);
  }
  EXPECT_TRUE(app->RefreshAllSubscriptions().ok());
  EXPECT_EQ(state().Subscriptions[1].Nodes, s.Subscriptions[1].Nodes) << "no refresh touches them";
}

TEST_F(AppSubscriptionTest, RemoveForgetsTheNodesAndTheirFiguresAndMovesTheSelection) {
  app->startup(&shell);
  server.Serve(200, TrojanLinks(2));
  ASSERT_TRUE(app->AddSubscription(server.Link("a")).ok());
  ASSERT_TRUE(app->AddNodes("trojan://pw@192.0.2.7:443?sni=a.example#T").ok());
  ASSERT_TRUE(app->TestAllLatency().ok());
  ASSERT_EQ(app->GetState().Latencies.size(), 3u);

  EXPECT_EQ(app->RemoveSubscription("5").error().text(), "订阅不存在");
  ASSERT_TRUE(app->RemoveSubscription("1").ok());
  const View v = app->GetState();
  ASSERT_EQ(v.State.Subscriptions.size(), 1u);
  EXPECT_EQ(v.State.Settings.SelectedNodeID, "2|192.0.2.7|443|T");
  EXPECT_EQ(v.Latencies, (std::map<std::string, int64_t>{{"2|192.0.2.7|443|T", 7}}));
  ASSERT_TRUE(app->RemoveSubscription("2").ok());
  EXPECT_EQ(state().Settings.SelectedNodeID, "");
}

// A subscription's automatic choice is a selection like a node's: a refresh
// keeps it, and it goes with its subscription.
TEST_F(AppSubscriptionTest, AnAutomaticChoiceOutlivesARefreshButNotItsSubscription) {
  server.Serve(200, TrojanLinks(2));
  ASSERT_TRUE(app->AddSubscription(server.Link("a")).ok());
  ASSERT_TRUE(app->AddNodes("trojan://pw@192.0.2.7:443?sni=a.example#T").ok());
  update([](State& s) { s.Settings.SelectedNodeID = AutoSelectID(s.Subscriptions[0]); });
  ASSERT_TRUE(app->RefreshSubscription("1").ok());
  EXPECT_EQ(state().Settings.SelectedNodeID, "auto:1");
  ASSERT_TRUE(app->RemoveSubscription("1").ok());
  EXPECT_EQ(state().Settings.SelectedNodeID, "2|192.0.2.7|443|T");
}

TEST_F(AppSubscriptionTest, SelectNodeAndSetModeRefuseUnknownValues) {
  update([](State& s) { CurrentSubscription(s).Nodes = {MakeNode("A")}; });
  struct Case {
    std::function<Status()> call;
    std::string error;
  } cases[] = {
      {[&] { return app->SelectNode(""); }, "节点不存在"},
      {[&] { return app->SelectNode("1|192.0.2.1|443|B"); }, "节点不存在"},
      {[&] { return app->SetMode("Rule"); }, "无效的分流模式"},
      {[&] { return app->SetMode(""); }, "无效的分流模式"},
  };
  for (auto& c : cases) {
    const Status st = c.call();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
  }
  ASSERT_TRUE(app->SelectNode("1|192.0.2.1|443|A").ok());
  ASSERT_TRUE(app->SetMode("direct").ok());
  EXPECT_EQ(state().Settings.SelectedNodeID, "1|192.0.2.1|443|A");
  EXPECT_EQ(state().Settings.Mode, "direct");
}

TEST_F(AppSubscriptionTest, UpdateSettingsClampsTheRefreshInterval) {
  for (auto [given, stored] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 1}, {-5, 1}, {500, 168}, {12, 12}, {INT64_MAX, 168}}) {
    SettingsPatch p;
    p.AutoUpdateHours = given;
    ASSERT_TRUE(app->UpdateSettings(p).ok());
    EXPECT_EQ(state().Settings.AutoUpdateHours, stored) << given;
  }
}

// Which patches restart a running connection.
TEST_F(AppSubscriptionTest, UpdateSettingsRestartsOnlyForWhatTheCoreUses) {
  update([](State& s) { CurrentSubscription(s).Nodes = {MakeNode("A")}; });
  app->startup(&shell);
  ASSERT_TRUE(app->Connect().ok());
  struct Case {
    std::string name;
    SettingsPatch patch;
    bool restarts;
  } cases[] = {
      {"UseTUN unchanged", patchWith([](SettingsPatch& p) { p.UseTUN = false; }), true},
      {"rules", patchWith([](SettingsPatch& p) { p.CustomDirectRules = "example.com"; }), true},
      {"VerboseLog", patchWith([](SettingsPatch& p) { p.VerboseLog = true; }), false},
      {"AutoUpdateHours", patchWith([](SettingsPatch& p) { p.AutoUpdateHours = 3; }), false},
      {"empty", SettingsPatch{}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper.ClearLog();
    ASSERT_TRUE(app->UpdateSettings(c.patch).ok());
    EXPECT_EQ(helper.Count(HelperCommand::kStart), c.restarts ? 1 : 0);
    EXPECT_EQ(app->GetState().Status, "connected");
  }
  EXPECT_EQ(state().Settings.CustomDirectRules, "example.com");
  EXPECT_TRUE(state().Settings.VerboseLog);

  // A selection or mode change while connected restarts too, also for the same mode.
  helper.ClearLog();
  ASSERT_TRUE(app->SetMode("rule").ok());
  ASSERT_TRUE(app->SelectNode("1|192.0.2.1|443|A").ok());
  EXPECT_EQ(helper.Count(HelperCommand::kStart), 2);
}

TEST_F(AppSubscriptionTest, FailedRestartIsReturnedWithoutASecondFail) {
  update([](State& s) { CurrentSubscription(s).Nodes = {MakeNode("A")}; });
  app->startup(&shell);
  ASSERT_TRUE(app->Connect().ok());
  helper.On(HelperCommand::kStart, [](const HelperRequest&) {
    HelperResponse r;
    r.Error = "内核配置无效";
    return r;
  });
  const Status st = app->UpdateSettings(patchWith([](SettingsPatch& p) { p.AdBlock = false; }));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "网络组件启动失败：内核配置无效");
  EXPECT_EQ(app->GetState().Status, "error");
  EXPECT_FALSE(state().Settings.AdBlock);  // the setting is saved regardless
  EXPECT_EQ(log.Text().find("操作失败："), std::string::npos);
}

// A rule the core would refuse is refused by the page's call itself: the
// working connection stays, nothing is stored, the field is named.
TEST_F(AppSubscriptionTest, RulesTheCoreWouldRefuseAreNeitherSavedNorApplied) {
  update([](State& s) {
    CurrentSubscription(s).Nodes = {MakeNode("A")};
    s.Settings.CustomDirectRules = "10.0.0.0/8";
  });
  app->startup(&shell);
  ASSERT_TRUE(app->Connect().ok());
  helper.ClearLog();
  std::map<std::string, BoundCall> byName;
  for (auto& [n, c] : BoundMethods(*app)) byName[n] = c;
  const std::pair<nlohmann::json, const char*> cases[] = {
      {{{"customProxyRules", "a.com\nb.com\nsuffix:"}, {"customDirectRules", ""}},
       "强制走代理：第 3 行：suffix: 后面缺少域名"},
      {{{"customProxyRules", ""}, {"customDirectRules", "ip:10.0.0.0/99"}},
       "强制直连：第 1 行：“ip:10.0.0.0/99” 不是有效的 IP 地址或网段（如 10.0.0.0/8）"},
  };
  for (const auto& [patch, want] : cases) {
    auto r = byName["UpdateSettings"](nlohmann::json::array({patch}));
    ASSERT_FALSE(r.ok()) << patch;
    EXPECT_EQ(r.error().text(), want);
  }
  EXPECT_EQ(helper.Count(HelperCommand::kStart), 0);
  EXPECT_EQ(state().Settings.CustomDirectRules, "10.0.0.0/8");
  EXPECT_EQ(app->GetState().Status, "connected");
}

TEST(SettingsPatchJson, PresentMeansAnyValueAndNullMeansAbsent) {
  auto p = SettingsPatchFromJson(nlohmann::json::parse(
      R"({"adBlock":false,"bypassLAN":null,"autoUpdateHours":12.0,"customProxyRules":"",
          "unknown":1})"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->AdBlock, false);
  EXPECT_FALSE(p->BypassLAN.has_value());
  EXPECT_EQ(p->AutoUpdateHours, 12);
  EXPECT_EQ(p->CustomProxyRules, "");
  EXPECT_TRUE(p->restartsConnection());

  for (const char* bad : {R"({"adBlock":"yes"})", R"({"autoUpdateHours":1.5})",
                          R"({"customDirectRules":3})", R"([1])"}) {
    auto r = SettingsPatchFromJson(nlohmann::json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text().rfind("设置参数无效", 0), 0u);
  }
}

TEST(SettingsPatchJson, TheTestAddressMustBeHTTPS) {
  struct Case {
    const char* in;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"  https://cp.example/generate_204 ", "https://cp.example/generate_204"},
      {"", kDefaultLatencyTestURL},
      {"HTTPS://Cp.Example:8443/x?y=1", "https://Cp.Example:8443/x?y=1"},
      // The core would replace a plain-HTTP address with one of its own.
      {"http://cp.example/generate_204", nullptr},
      {"cp.example/generate_204", nullptr},
      {"https://", nullptr},
      {"ftp://cp.example/", nullptr},
  };
  for (const Case& c : cases) {
    auto p = SettingsPatchFromJson(nlohmann::json{{"latencyTestURL", c.in}});
    if (c.stored == nullptr) {
      ASSERT_FALSE(p.ok()) << c.in;
      EXPECT_EQ(p.error().text(), "测速地址必须是以 https:// 开头的网址");
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().text();
    EXPECT_EQ(p->LatencyTestURL, c.stored) << c.in;
    EXPECT_FALSE(p->restartsConnection()) << "the running core does not use it";
  }
}

TEST(BoundMethodsTable, NamesArgumentsAndResults) {
  ScratchDir dir;
  auto app = NewApp(TestOptions(dir, dir.File("absent.sock")));
  auto table = BoundMethods(*app);
  std::vector<std::string> names;
  std::map<std::string, BoundCall> byName;
  for (auto& [n, c] : table) {
    names.push_back(n);
    byName[n] = c;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"GetState",
                                             "Log",
                                             "Quit",
                                             "AddSubscription",
                                             "RenameSubscription",
                                             "RemoveSubscription",
                                             "RefreshSubscription",
                                             "RefreshAllSubscriptions",
                                             "AddNodes",
                                             "CancelRefresh",
                                             "SelectNode",
                                             "SetMode",
                                             "UpdateSettings",
                                             "Connect",
                                             "Disconnect",
                                             "TestLatency",
                                             "TestAllLatency",
                                             "InstallHelper",
                                             "UninstallHelper",
                                             "CopyProxyCommand",
                                             "RestoreProxy"}));

  auto view = byName["GetState"](nlohmann::json::array());
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(std::holds_alternative<JsonText>(*view));
  EXPECT_EQ(nlohmann::json::parse(std::get<JsonText>(*view).text)["status"], "disconnected");
  auto set = byName["UpdateSettings"](nlohmann::json::parse(R"([{"autoUpdateHours":500}])"));
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(std::get<nlohmann::json>(*set).is_null());
  EXPECT_EQ(app->store().Snapshot().Settings.AutoUpdateHours, 168);
  auto mode = byName["SetMode"](nlohmann::json::parse(R"(["Rule"])"));
  ASSERT_FALSE(mode.ok());
  EXPECT_EQ(mode.error().text(), "无效的分流模式");
  for (auto [name, args] :
       std::vector<std::pair<std::string, const char*>>{{"SelectNode", "[]"},
                                                        {"SelectNode", "[1]"},
                                                        {"Connect", "[1]"},
                                                        {"RenameSubscription", "[\"1\"]"},
                                                        {"RefreshSubscription", "[]"},
                                                        {"Log", "[\"a\",\"b\"]"}}) {
    auto r = byName[name](nlohmann::json::parse(args));
    ASSERT_FALSE(r.ok()) << name << args;
    EXPECT_EQ(r.error().text(), "调用参数无效：" + name);
  }
}

// The background refresh decides by the last update and the interval.
TEST(AutoRefresh, RefreshesOnlyWhenDue) {
  struct Case {
    std::string name;
    std::optional<std::chrono::hours> age;  // of the last update; nullopt: never
    int64_t hours;
    bool refreshes;
  } cases[] = {
      {"never updated", std::nullopt, 6, true},
      {"5 h ago, every 6 h", std::chrono::hours(5), 6, false},
      {"7 h ago, every 6 h", std::chrono::hours(7), 6, true},
      // Due as soon as the interval has passed, not a whole second later.
      {"6 h and a moment ago, every 6 h", std::chrono::hours(6), 6, true},
      {"5 h ago, stored 0 counts as 6", std::chrono::hours(5), 0, false},
      {"7 h ago, stored 0 counts as 6", std::chrono::hours(7), 0, true},
  };
  SubscriptionServer server;
  server.Serve(200, TrojanLinks(1));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    RecordingShell shell;  // outlives the App, whose threads may still send
    auto app = NewApp(TestOptions(dir, dir.File("absent.sock")));
    ASSERT_TRUE(app->store()
                    .Update([&](State& s) {
                      CurrentSubscription(s).URL = server.Link("t");
                      s.Settings.AutoUpdateHours = c.hours;
                      if (c.age) {
                        CurrentSubscription(s).LastUpdated = Time::Now();
                        CurrentSubscription(s).LastUpdated->seconds -= *c.age;
                      }
                      return Status::Ok();
                    })
                    .ok());
    const int hitsBefore = server.hits;
    app->startup(&shell);
    if (c.refreshes) {
      EXPECT_TRUE(
          WaitFor([&] { return CurrentSubscription(app->store().Snapshot()).Nodes.size() == 1; }));
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(server.hits, hitsBefore);
    }
  }
}

// The background refresh takes each subscription in turn: one whose server
// fails does not keep the next from its refresh.
TEST(AutoRefresh, AFailingSubscriptionDoesNotStopTheNext) {
  SubscriptionServer failing;
  SubscriptionServer working;
  failing.Serve(500, "");
  working.Serve(200, TrojanLinks(2));
  ScratchDir dir;
  RecordingShell shell;  // outlives the App, whose threads may still send
  auto app = NewApp(TestOptions(dir, dir.File("absent.sock")));
  ASSERT_TRUE(app->store()
                  .Update([&](State& s) {
                    for (const std::string& link : {failing.Link("a"), working.Link("b")}) {
                      Subscription sub = NewSubscription(NextSubscriptionID(s));
                      sub.URL = link;  // never updated: due
                      s.Subscriptions.push_back(sub);
                    }
                    return Status::Ok();
                  })
                  .ok());
  app->startup(&shell);
  EXPECT_TRUE(WaitFor([&] { return app->store().Snapshot().Subscriptions[1].Nodes.size() == 2; }));
  EXPECT_GE(failing.hits, 1);
  EXPECT_TRUE(app->store().Snapshot().Subscriptions[0].Nodes.empty());
}

}  // namespace
}  // namespace korvale::apptest
