// TUN mode through the real helper and the real core, in a world of two
// namespaces: the client (the helper, its core and the user's programs) with
// an uplink to the host, which plays the LAN router with its resolver, a
// domestic resolver, the proxy servers and a site that records who asked.
// What a user must never see: a lookup or a request outside the tunnel while
// connected (also while the configuration changes), IPv6 packets of a
// tunnelled connection on the uplink, and routing left behind by a core that
// ended without cleaning up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/core/base/process.h"
#include "tests/helper/helper_run.h"
#include "tests/support/singbox.h"

namespace korvale::testhelper {
namespace {

using testkit::TestHost;

constexpr const char* kClientAddr6 = "2001:db8:1::1";
constexpr const char* kHostAddr6 = "2001:db8:1::2";
constexpr const char* kSiteAddr6 = "2001:db8:9::10";
constexpr const char* kTunAddr6 =
    "fdfe:dcba:9876::1";  // the TUN interface's, from the configuration
constexpr const char* kLanResolver = TestHost::kHostAddr;
constexpr const char* kDomesticResolver = "223.5.5.5";
// A name that rule mode and global mode both resolve through the proxy.
constexpr const char* kProxiedName = "leak-check.proxied.test";

// `ip ARGS` in `ns`; its standard output.
std::string ipOutput(const testkit::NetNamespace& ns, std::vector<std::string> args) {
  std::string out;
  Status ran = ns.Run([&] {
    auto run = runTool("/sbin/ip", args, ToolOutput::kStdout);
    if (run.ok()) out = run->output;
  });
  EXPECT_TRUE(ran.ok());
  return out;
}

// The core's policy rules (preferences 9000 to 9010), the helper's own
// before them (8999), the traffic block, and the routes of the core's table 2022.
std::vector<std::string> tunRouting(const testkit::NetNamespace& ns) {
  std::vector<std::string> found;
  for (const char* family : {"-4", "-6"}) {
    std::istringstream rules(ipOutput(ns, {family, "rule", "show"}));
    for (std::string line; std::getline(rules, line);) {
      int pref = std::atoi(line.c_str());
      if ((pref >= 8999 && pref <= 9010) || line.find("2022") != std::string::npos) {
        found.push_back(family + std::string(" rule ") + line);
      }
    }
    std::istringstream routes(ipOutput(ns, {family, "route", "show", "table", "2022"}));
    for (std::string line; std::getline(routes, line);) {
      if (!line.empty()) found.push_back(family + std::string(" route ") + line);
    }
  }
  std::string tables;
  EXPECT_TRUE(ns.Run([&] {
                  auto run = runTool("/usr/sbin/nft", {"list", "tables"}, ToolOutput::kStdout);
                  if (run.ok()) tables = run->output;
                }).ok());
  if (tables.find("korvale_block") != std::string::npos) found.push_back("nft korvale_block");
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// UDP resolvers on the host that answer nothing and record every question.
class ResolverLog {
 public:
  explicit ResolverLog(const testkit::NetNamespace& host) {
    for (const char* addr : {kLanResolver, kDomesticResolver}) {
      int fd = -1;
      EXPECT_TRUE(host.Run([&] {
                        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                        sockaddr_in sa{};
                        sa.sin_family = AF_INET;
                        sa.sin_port = htons(53);
                        ::inet_pton(AF_INET, addr, &sa.sin_addr);
                        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                          ::close(fd);
                          fd = -1;
                        }
                      })
                      .ok());
      EXPECT_GE(fd, 0) << "resolver at " << addr;
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, server = std::string(addr)] { serve(fd, server); });
    }
  }
  ~ResolverLog() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  // Questions for `name` that reached any of the resolvers.
  int Asked(const std::string& name) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& q : questions_) n += q.second == name;
    return n;
  }

 private:
  void serve(int fd, const std::string& server) {
    char buf[1500];
    while (!stop_) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 12) continue;
      std::string name;
      for (size_t i = 12; i < static_cast<size_t>(n) && buf[i] != 0;) {
        size_t len = static_cast<unsigned char>(buf[i]);
        if (i + 1 + len > static_cast<size_t>(n)) break;
        if (!name.empty()) name += '.';
        name.append(buf + i + 1, len);
        i += 1 + len;
      }
      std::lock_guard lock(mu_);
      questions_.emplace_back(server, name);
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> questions_;  // guarded by mu_
};

// A web site on the host, at an IPv4 and an IPv6 address, that records the
// peer address of every request.
class EchoSite {
 public:
  explicit EchoSite(const testkit::NetNamespace& host) {
    for (const char* addr : {TestHost::kTargetAddr, kSiteAddr6}) {
      auto server = std::make_unique<httplib::Server>();
      server->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mu_);
          peers_.push_back(req.remote_addr);
        }
        res.set_content(req.remote_addr, "text/plain");
      });
      bool bound = false;
      EXPECT_TRUE(host.Run([&] { bound = server->bind_to_port(addr, 80); }).ok());
      EXPECT_TRUE(bound) << "site at " << addr;
      httplib::Server* s = server.get();
      threads_.emplace_back([s] { s->listen_after_bind(); });
      servers_.push_back(std::move(server));
    }
  }
  ~EchoSite() {
    for (auto& s : servers_) s->stop();
    for (auto& t : threads_) t.join();
  }
  int From(const std::string& peer) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(peers_.begin(), peers_.end(), peer));
  }
  int Total() {
    std::lock_guard lock(mu_);
    return static_cast<int>(peers_.size());
  }

 private:
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::string> peers_;  // guarded by mu_
};

// The user's programs: every 50 ms a lookup of the proxied name at the LAN
// and the domestic resolver, and a request to the site.
class UserTraffic {
 public:
  explicit UserTraffic(const testkit::NetNamespace& client)
      : thread_(client.Spawn([this](StopToken stop) { loop(stop); })) {}
  int Requests() const { return requests_.load(); }

 private:
  void loop(StopToken stop) {
    const std::string query = dnsQuery(kProxiedName);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    while (!stop.stop_requested()) {
      for (const char* resolver : {kLanResolver, kDomesticResolver}) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        ::inet_pton(AF_INET, resolver, &sa.sin_addr);
        (void)::sendto(fd, query.data(), query.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      }
      httplib::Client site(TestHost::kTargetAddr, 80);
      site.set_connection_timeout(std::chrono::milliseconds(500));
      site.set_read_timeout(std::chrono::seconds(1));
      if (site.Get("/")) ++requests_;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
  }
  static std::string dnsQuery(const std::string& name) {
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    size_t start = 0;
    while (start <= name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      q.push_back(static_cast<char>(dot - start));
      q.append(name, start, dot - start);
      start = dot + 1;
    }
    q.push_back('\0');
    q.append("\x00\x01\x00\x01", 4);
    return q;
  }
  std::atomic<int> requests_{0};
  JoiningThread thread_;
};

class TunWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = TestHost::Create();
    ASSERT_TRUE(net.ok()) << net.error().text();
    world = std::make_unique<TestHost>(std::move(net).value());
    const std::vector<std::vector<std::string>> clientSteps = {
        {"-6", "addr", "add", std::string(kClientAddr6) + "/64", "dev", "kc0", "nodad"},
        {"route", "add", "default", "via", TestHost::kHostAddr},
        {"-6", "route", "add", "default", "via", kHostAddr6}};
    const std::vector<std::vector<std::string>> hostSteps = {
        {"-6", "addr", "add", std::string(kHostAddr6) + "/64", "dev", "kh0", "nodad"},
        {"-6", "addr", "add", std::string(kSiteAddr6) + "/128", "dev", "lo"},
        {"addr", "add", std::string(kDomesticResolver) + "/32", "dev", "lo"}};
    for (const auto& step : clientSteps) KT_ASSERT_OK(world->client.Ip(step));
    for (const auto& step : hostSteps) KT_ASSERT_OK(world->host.Ip(step));
    resolvers = std::make_unique<ResolverLog>(world->host);
    site = std::make_unique<EchoSite>(world->host);

    for (int port : {443, 8443}) {
      testkit::ProxyServerOptions o{.protocol = "trojan", .tls = true, .port = port};
      auto server = testkit::StartProxyServer(*world, dir, o);
      ASSERT_TRUE(server.ok()) << server.error().text();
      servers.push_back(std::move(server).value());
    }
    RunOptions ro;
    ro.netns = &world->client;
    helper = std::make_unique<HelperRun>(ro);
    std::filesystem::create_directories(helper->dataDir() + "/rule-sets");
    KT_ASSERT_OK(testkit::WriteRuleSets(helper->dataDir() + "/rule-sets"));
    KT_ASSERT_OK(helper->Start());
  }

  Settings tunSettings(const std::string& mode, bool verbose = false) const {
    Settings s = DefaultSettings();
    s.Mode = mode;
    s.UseTUN = true;
    s.AdBlock = false;
    s.VerboseLog = verbose;
    return s;
  }
  // Starts a TUN core on server `n` and returns its pid.
  pid_t startTun(size_t n, const Settings& s) {
    auto r = helper->Start(servers.at(n).node, s);
    EXPECT_EQ(r.value("ok", false), true) << r.dump() << "\n" << helper->HelperLog();
    return r.value("pid", 0);
  }
  bool routingGone() {
    return Eventually([&] { return tunRouting(world->client).empty(); }, 10s);
  }

  testkit::TempDir dir;
  std::unique_ptr<TestHost> world;
  std::unique_ptr<ResolverLog> resolvers;
  std::unique_ptr<EchoSite> site;
  std::vector<testkit::ProxyServer> servers;
  std::unique_ptr<HelperRun> helper;
};

// Twenty configuration changes while connected, alternating a settings
// change (the routing mode) and a node switch, each a "start" over the
// running core, with the user's programs busy all along.
TEST_F(TunWorld, ReconnectsLetNothingPastTheTunnel) {
  startTun(0, tunSettings("rule"));
  UserTraffic user(world->client);
  ASSERT_TRUE(Eventually([&] { return user.Requests() >= 3; }, 10s)) << "no request got through";
  size_t node = 0;
  std::string mode = "rule";
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      mode = mode == "rule" ? "global" : "rule";
    } else {
      node = 1 - node;
    }
    ASSERT_GT(startTun(node, tunSettings(mode)), 0) << "reconnect " << i;
    const int before = user.Requests();
    ASSERT_TRUE(Eventually([&] { return user.Requests() > before; }, 10s))
        << "reconnect " << i << ": no request through the new core";
  }
  EXPECT_EQ(resolvers->Asked(kProxiedName), 0) << "lookups in clear text";
  EXPECT_EQ(site->From(TestHost::kClientAddr), 0) << "requests from the user's own address";
  EXPECT_GE(site->Total(), 20);
}

// A new configuration the core refuses: the answer says so, and nothing of
// the old tunnel or of the block stays behind to cut the user off unseen.
TEST_F(TunWorld, AFailedReplacementAnswersAndLeavesNoBlock) {
  startTun(0, tunSettings("global"));
  // Rule mode needs the rule sets, which are gone: the new core exits at once.
  std::filesystem::remove_all(helper->dataDir() + "/rule-sets");
  auto r = helper->Start(servers[0].node, tunSettings("rule"));
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  EXPECT_EQ(r.value("error", "").rfind("内核进程已退出", 0), 0u) << r.dump();
  EXPECT_TRUE(routingGone()) << joined(tunRouting(world->client));
  // The uplink works again, outside any tunnel.
  std::string peer;
  KT_ASSERT_OK(world->client.Run([&] {
    httplib::Client c(TestHost::kTargetAddr, 80);
    if (auto res = c.Get("/")) peer = res->body;
  }));
  EXPECT_EQ(peer, TestHost::kClientAddr);
}

TEST_F(TunWorld, TunnelledIPv6LeavesNothingOnTheUplink) {
  startTun(0, tunSettings("global"));
  testkit::ProcessOptions po;
  // Connections only: the uplink's own neighbour discovery and multicast
  // reports are no traffic of the user's.
  po.argv = {"/usr/bin/tcpdump", "-i", "kc0", "-n", "-l", "ip6 and (tcp or udp)"};
  po.netns = &world->client;
  po.logPath = dir.File("tcpdump.log");
  auto capture = testkit::Process::Start(po);
  ASSERT_TRUE(capture.ok()) << capture.error().text();
  ASSERT_TRUE(Eventually(
      [&] { return (*capture)->Output().find("listening on") != std::string::npos; }, 10s))
      << (*capture)->Output();
  int answered = 0;
  KT_ASSERT_OK(world->client.Run([&] {
    // Plain requests, and requests from a socket bound to the address the
    // kernel gave the first ones (the tunnel's): packets the kernel routes
    // afresh by their source, as it does the last ACKs of a connection.
    for (bool bound : {false, true}) {
      for (int i = 0; i < 5; ++i) {
        std::vector<std::string> args = {"-sS",       "--max-time", "5",           "-o",
                                         "/dev/null", "-w",         "%{http_code}"};
        if (bound) args.insert(args.end(), {"--interface", kTunAddr6});
        args.push_back(std::string("http://[") + kSiteAddr6 + "]/");
        auto run = runTool("/usr/bin/curl", args, ToolOutput::kStdout);
        answered += run.ok() && run->output == "200";
      }
    }
  }));
  EXPECT_EQ(answered, 10) << testkit::ReadFileOrEmpty(helper->logDir() + "/sing-box.log");
  // Late packets of those connections (their last ACKs) count too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (*capture)->Stop();
  const std::string seen = (*capture)->Output();
  EXPECT_EQ(seen.find(" IP6 "), std::string::npos) << seen;
  EXPECT_EQ(site->From(kClientAddr6), 0);
}

// However the core ends without cleaning up, its routing goes: killed, the
// helper that reaps it removes it; with the helper killed (the core then
// dies of it or lives on, by its log level), the next helper removes it.
TEST_F(TunWorld, KilledCoreLeavesNoRouting) {
  const pid_t pid = startTun(0, tunSettings("rule"));
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(tunRouting(world->client).empty()) << "the core set up no routing";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(helper->WaitForLog("内核退出")) << helper->HelperLog();
  EXPECT_TRUE(routingGone()) << joined(tunRouting(world->client));
}

TEST_F(TunWorld, KilledHelperLeavesNoRoutingAtEitherLogLevel) {
  for (bool verbose : {true, false}) {
    SCOPED_TRACE(verbose ? "debug" : "warn");
    const pid_t pid = startTun(0, tunSettings("rule", verbose));
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(tunRouting(world->client).empty());
    helper->Kill();
    // The user's programs make the core write (or not, at warn level).
    KT_ASSERT_OK(world->client.Run([&] {
      httplib::Client c(TestHost::kTargetAddr, 80);
      c.set_connection_timeout(std::chrono::seconds(1));
      (void)c.Get("/");
    }));
    KT_ASSERT_OK(helper->Start());
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); }, 10s)) << "the core outlived both";
    EXPECT_TRUE(routingGone()) << joined(tunRouting(world->client));
  }
}

}  // namespace
}  // namespace korvale::testhelper
