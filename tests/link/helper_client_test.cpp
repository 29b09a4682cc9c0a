// HelperClient against a scripted helper socket.
#include "internal/core/link/helper_client.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/base/stop_token.h"
#include "tests/support/bounded.h"
#include "tests/support/scripted_helper.h"

namespace korvale {
namespace {

using testkit::DefaultHelperReply;
using testkit::HelperReply;
using testkit::ScriptedHelper;
using testkit::WaitUntil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

// Error text of a result, "" on success.
template <typename R>
std::string errText(const R& r) {
  return r.ok() ? "" : r.error().text();
}

// The client operations by command, each reduced to its error text.
struct Op {
  const char* cmd;
  std::function<std::string(const HelperClient&)> run;
};
const std::vector<Op>& allOps() {
  static const std::vector<Op> ops = {
      {"ping", [](const HelperClient& c) { return errText(c.Ping()); }},
      {"start", [](const HelperClient& c) { return errText(c.Start(Node{}, DefaultSettings())); }},
      {"stop", [](const HelperClient& c) { return errText(c.Stop()); }},
      {"proxy_on", [](const HelperClient& c) { return errText(c.ProxyOn()); }},
      {"proxy_off", [](const HelperClient& c) { return errText(c.ProxyOff()); }},
  };
  return ops;
}

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

TEST(HelperClientTest, UnreachableHelperIsNotInstalledAtOnceAndStopProxyOffSucceed) {
  // A socket file that nobody listens on any more behaves like a missing one.
  ScriptedHelper dir;
  std::string stalePath = dir.path() + ".stale";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stalePath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const std::string missing = "/tmp/korvale-no-helper-" + std::to_string(::getpid()) + ".sock";
  for (const std::string& path : {missing, stalePath, std::string(200, 'x')}) {
    SCOPED_TRACE(path);
    HelperClient c = NewHelperClient(path);
    auto t0 = Clock::now();
    auto ping = c.Ping();
    EXPECT_LT(since(t0), milliseconds(500));
    ASSERT_FALSE(ping.ok());
    EXPECT_TRUE(ping.error().is(ErrorKind::kNotInstalled));
    EXPECT_EQ(ping.error().text(), "网络组件未安装");
    EXPECT_FALSE(c.Available());

    auto start = c.Start(Node{}, DefaultSettings());
    ASSERT_FALSE(start.ok());
    EXPECT_TRUE(start.error().is(ErrorKind::kNotInstalled));
    Status on = c.ProxyOn();
    ASSERT_FALSE(on.ok());
    EXPECT_TRUE(on.error().is(ErrorKind::kNotInstalled));
    EXPECT_TRUE(c.Stop().ok());
    EXPECT_TRUE(c.ProxyOff().ok());
    EXPECT_TRUE(c.Watch(StopToken{}).is(ErrorKind::kNotInstalled));
  }
}

TEST(HelperClientTest, SilentHelperFailsPingAfterThreeSeconds) {
  ScriptedHelper helper;
  helper.SetHandler([](std::optional<HelperCommand>) { return HelperReply::Silent(); });
  auto t0 = Clock::now();
  auto ping = NewHelperClient(helper.path()).Ping();
  auto took = since(t0);
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().text(), "网络组件通信失败：等待应答超时");
  EXPECT_FALSE(ping.error().is(ErrorKind::kNotInstalled));
  EXPECT_GE(took, milliseconds(2950));
  EXPECT_LT(took, milliseconds(4000));
}

TEST(HelperClientTest, EachCommandHasItsOwnDeadline) {
  ScriptedHelper helper;
  helper.SetHandler([](std::optional<HelperCommand>) { return HelperReply::Silent(); });
  HelperClientOptions o;
  o.pingDeadline = milliseconds(200);
  o.startDeadline = milliseconds(700);
  o.stopDeadline = milliseconds(1200);
  o.proxyDeadline = milliseconds(1700);
  const std::map<std::string, milliseconds> deadline = {{"ping", o.pingDeadline},
                                                        {"start", o.startDeadline},
                                                        {"stop", o.stopDeadline},
                                                        {"proxy_on", o.proxyDeadline},
                                                        {"proxy_off", o.proxyDeadline}};
  HelperClient c(helper.path(), o);
  for (const Op& op : allOps()) {
    SCOPED_TRACE(op.cmd);
    auto t0 = Clock::now();
    EXPECT_EQ(op.run(c), "网络组件通信失败：等待应答超时");
    auto took = since(t0);
    EXPECT_GE(took, deadline.at(op.cmd));
    EXPECT_LT(took, deadline.at(op.cmd) + milliseconds(400));
  }
}

TEST(HelperClientTest, AnswersBecomeResultsOrTheirErrorTexts) {
  struct Case {
    const char* name;
    HelperReply reply;
    std::string want;         // error text of every command; "" for success
    bool prefixOnly = false;  // `want` is followed by the decoder's own text
  } cases[] = {
      {"refusal without text", HelperReply::Answer(R"({"ok":false})"), "网络组件拒绝了请求"},
      {"refusal with text", HelperReply::Answer(R"({"ok":false,"error":"缺少节点或设置"})"),
       "缺少节点或设置"},
      {"closed without answer", HelperReply::Close(), "网络组件通信失败：连接已关闭，未收到应答"},
      {"answer cut short", HelperReply::Raw(R"({"ok":tr)", false), "网络组件通信失败：", true},
      {"not JSON", HelperReply::Answer("hello"), "网络组件通信失败：", true},
      {"wrong member type", HelperReply::Answer(R"({"ok":"yes"})"), "网络组件通信失败：", true},
      // One JSON value is enough: neither a line feed nor the end of the stream is needed.
      {"answer without line feed, connection kept",
       HelperReply::Raw(R"({"ok":true,"protocol":1})", true), ""},
      {"answer with unknown members and odd spacing",
       HelperReply::Answer(R"(  { "ok" : true , "protocol":1, "future":{"a":["}"]} })"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedHelper helper;
    helper.SetHandler([reply = tc.reply](std::optional<HelperCommand>) { return reply; });
    HelperClient c(helper.path());
    for (const Op& op : allOps()) {
      SCOPED_TRACE(op.cmd);
      std::string got = op.run(c);
      if (!tc.prefixOnly) {
        EXPECT_EQ(got, tc.want);
      } else {
        EXPECT_EQ(got.rfind(tc.want, 0), 0u) << got;
        EXPECT_GT(got.size(), tc.want.size()) << "the inner error text is missing";
      }
    }
  }
}

TEST(HelperClientTest, PingAcceptsOnlyProtocolOne) {
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {R"({"ok":true,"protocol":2,"version":"2.0.0"})", "网络组件版本不匹配（2），请重新安装"},
      {R"({"ok":true,"version":"1.0.0"})", "网络组件版本不匹配（0），请重新安装"},
      {R"({"ok":true,"protocol":-1})", "网络组件版本不匹配（-1），请重新安装"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.answer);
    ScriptedHelper helper;
    helper.SetHandler(
        [answer = tc.answer](std::optional<HelperCommand>) { return HelperReply::Answer(answer); });
    HelperClient c(helper.path());
    auto ping = c.Ping();
    ASSERT_FALSE(ping.ok());
    EXPECT_EQ(ping.error().text(), tc.want);
    EXPECT_TRUE(ping.error().is(ErrorKind::kVersionMismatch));
    EXPECT_FALSE(c.Available());
  }

  ScriptedHelper helper;
  helper.SetHandler([](std::optional<HelperCommand>) {
    return HelperReply::Answer(
        R"({"ok":true,"protocol":1,"version":"9.9","running":true,"pid":77,"proxyBackup":true})");
  });
  auto info = NewHelperClient(helper.path()).Ping();
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->Version, "9.9");  // the version text is not compared
  EXPECT_EQ(info->Protocol, 1);
  EXPECT_TRUE(info->Running);
  EXPECT_EQ(info->PID, 77);
  EXPECT_TRUE(info->ProxyBackup);
}

TEST(HelperClientTest, RequestsAreOneLineEachOnAConnectionOfTheirOwn) {
  ScriptedHelper helper;
  HelperClient c(helper.path());
  Node node;
  node.Name = "香港\n01";  // a line feed inside a text must not break the line
  node.Server = "hk.example.com";
  node.Port = 443;
  ASSERT_TRUE(c.Start(node, DefaultSettings()).ok());
  ASSERT_TRUE(c.Ping().ok());
  ASSERT_TRUE(c.Stop().ok());
  ASSERT_TRUE(c.ProxyOn().ok());
  ASSERT_TRUE(c.ProxyOff().ok());

  EXPECT_EQ(helper.Commands(),
            (std::vector<std::string>{"start", "ping", "stop", "proxy_on", "proxy_off"}));
  EXPECT_EQ(helper.Accepted(), 5);
  auto lines = helper.Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
  EXPECT_EQ(lines[1], "{\"cmd\":\"ping\"}\n");
  auto start = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(start["node"]["name"], "香港\n01");
  EXPECT_TRUE(start["settings"].is_object());
  EXPECT_EQ(WaitUntil([&] { return helper.OpenHeld() == 0; }), true);
}

TEST(HelperClientTest, StopAndProxyOffReportRealFailures) {
  // Only "not installed" is forgiven; a helper's refusal is not.
  ScriptedHelper helper;
  helper.SetHandler([](std::optional<HelperCommand>) {
    return HelperReply::Answer(R"({"ok":false,"error":"Wi-Fi：失败"})");
  });
  HelperClient c(helper.path());
  EXPECT_EQ(errText(c.Stop()), "Wi-Fi：失败");
  EXPECT_EQ(errText(c.ProxyOff()), "Wi-Fi：失败");
}

TEST(HelperClientTest, WatchEndsPromptlyOnCancelAndTheHelperSeesTheEnd) {
  ScriptedHelper helper;
  HelperClient c(helper.path());
  const int fdsBefore = openDescriptors();
  for (int round = 0; round < 3; ++round) {
    StopSource cancel;
    auto watch = std::async(std::launch::async, [&] { return c.Watch(cancel.get_token()); });
    ASSERT_TRUE(WaitUntil([&] { return helper.OpenHeld() == 1; }));
    auto t0 = Clock::now();
    cancel.request_stop();
    Error err = watch.get();
    EXPECT_LT(since(t0), milliseconds(200));
    EXPECT_TRUE(err.is(ErrorKind::kCanceled)) << err.text();
    EXPECT_TRUE(WaitUntil([&] { return helper.HeldClosedByClient() == round + 1; }));
  }
  EXPECT_EQ(openDescriptors(), fdsBefore);
}

TEST(HelperClientTest, WatchCancelledBeforeTheHelperAnswers) {
  ScriptedHelper helper;
  helper.SetHandler([](std::optional<HelperCommand>) { return HelperReply::Silent(); });
  StopSource cancel;
  auto watch = std::async(std::launch::async,
                          [&] { return NewHelperClient(helper.path()).Watch(cancel.get_token()); });
  ASSERT_TRUE(WaitUntil([&] { return helper.Commands().size() == 1; }));
  cancel.request_stop();
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_TRUE(watch.get().is(ErrorKind::kCanceled));
}

TEST(HelperClientTest, WatchReportsTheHelperGoingAwayOrRefusing) {
  {
    ScriptedHelper helper;
    auto watch = std::async(std::launch::async,
                            [&] { return NewHelperClient(helper.path()).Watch(StopToken{}); });
    ASSERT_TRUE(WaitUntil([&] { return helper.OpenHeld() == 1; }));
    helper.DropConnections();
    ASSERT_EQ(watch.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(watch.get().text(), "网络组件连接已断开");
  }
  struct Case {
    HelperReply reply;
    std::string want;
  } cases[] = {
      {HelperReply::Answer(R"({"ok":false,"error":"未知命令"})"), "未知命令"},
      {HelperReply::Answer(R"({"ok":false})"), ""},      // the engine supplies its own text
      {HelperReply::Close(), "连接已关闭，未收到应答"},  // unprefixed, as read
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    ScriptedHelper helper;
    helper.SetHandler([reply = tc.reply](std::optional<HelperCommand>) { return reply; });
    Error err = NewHelperClient(helper.path()).Watch(StopToken{});
    EXPECT_EQ(err.text(), tc.want);
    EXPECT_FALSE(err.is(ErrorKind::kCanceled));
  }
}

TEST(HelperClientTest, WatchHonoursAGivenDeadline) {
  ScriptedHelper helper;
  auto t0 = Clock::now();
  Error err = NewHelperClient(helper.path()).Watch(StopToken{}, Clock::now() + milliseconds(300));
  auto took = since(t0);
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(1000));
  EXPECT_FALSE(err.is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace korvale
