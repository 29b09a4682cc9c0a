#include "tests/support/tun_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <httplib.h>

#include "internal/core/base/process.h"
#include "tests/support/temp_dir.h"

namespace korvale::testkit {
namespace {

sockaddr_in udpAddress(const char* ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// The question name of a DNS message, "" when it has none.
std::string questionName(const char* msg, size_t n) {
  std::string name;
  for (size_t i = 12; i < n && msg[i] != 0;) {
    size_t len = static_cast<unsigned char>(msg[i]);
    if (i + 1 + len > n) return "";
    if (!name.empty()) name += '.';
    name.append(msg + i + 1, len);
    i += 1 + len;
  }
  return name;
}

std::string dnsQuery(const std::string& name) {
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

std::string toolOutput(const NetNamespace& ns, const std::string& tool,
                       const std::vector<std::string>& args) {
  std::string out;
  (void)ns.Run([&] {
    auto run = runTool(tool, args, ToolOutput::kStdout);
    if (run.ok()) out = run->output;
  });
  return out;
}

}  // namespace

ResolverLog::ResolverLog(const NetNamespace& host) {
  for (const char* addr : {kLanResolver, kDomesticResolver}) {
    int fd = -1;
    (void)host.Run([&] {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = udpAddress(addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    if (fd < 0) continue;  // Asked() then counts nothing from it: Create checks
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

ResolverLog::~ResolverLog() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

int ResolverLog::Asked(const std::string& name) {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(questions_.begin(), questions_.end(), name));
}

void ResolverLog::serve(int fd) {
  char buf[1500];
  while (!stop_) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 12) continue;
    std::string name = questionName(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    questions_.push_back(std::move(name));
  }
}

EchoSite::EchoSite(const NetNamespace& host) {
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
    (void)host.Run([&] { bound = server->bind_to_port(addr, 80); });
    if (!bound) continue;
    httplib::Server* s = server.get();
    threads_.emplace_back([s] { s->listen_after_bind(); });
    servers_.push_back(std::move(server));
  }
}

EchoSite::~EchoSite() {
  for (auto& s : servers_) s->stop();
  for (auto& t : threads_) t.join();
}

int EchoSite::From(const std::string& peer) {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(peers_.begin(), peers_.end(), peer));
}

int EchoSite::Total() {
  std::lock_guard lock(mu_);
  return static_cast<int>(peers_.size());
}

UserTraffic::UserTraffic(const NetNamespace& client)
    : thread_(client.Spawn([this](StopToken stop) { loop(stop); })) {}

void UserTraffic::loop(StopToken stop) {
  const std::string query = dnsQuery(kProxiedName);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  while (!stop.stop_requested()) {
    for (const char* resolver : {kLanResolver, kDomesticResolver}) {
      sockaddr_in sa = udpAddress(resolver);
      (void)::sendto(fd, query.data(), query.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa),
                     sizeof sa);
    }
    httplib::Client site(TestHost::kTargetAddr, 80);
    site.set_connection_timeout(std::chrono::milliseconds(500));
    site.set_read_timeout(std::chrono::seconds(1));
    if (site.Get("/")) ++requests_;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
}

Result<std::unique_ptr<TunWorld>> TunWorld::Create(const TempDir& dir) {
  auto net = TestHost::Create();
  if (!net.ok()) return net.error();
  auto w = std::make_unique<TunWorld>(TunWorld{std::move(net).value(), nullptr, nullptr, {}});
  const std::vector<std::vector<std::string>> clientSteps = {
      {"-6", "addr", "add", std::string(kClientAddr6) + "/64", "dev", "kc0", "nodad"},
      {"route", "add", "default", "via", TestHost::kHostAddr},
      {"-6", "route", "add", "default", "via", kHostAddr6}};
  const std::vector<std::vector<std::string>> hostSteps = {
      {"-6", "addr", "add", std::string(kHostAddr6) + "/64", "dev", "kh0", "nodad"},
      {"-6", "addr", "add", std::string(kSiteAddr6) + "/128", "dev", "lo"},
      {"addr", "add", std::string(kDomesticResolver) + "/32", "dev", "lo"}};
  for (const auto& step : clientSteps) {
    if (Status st = w->net.client.Ip(step); !st.ok()) return st.error();
  }
  for (const auto& step : hostSteps) {
    if (Status st = w->net.host.Ip(step); !st.ok()) return st.error();
  }
  w->resolvers = std::make_unique<ResolverLog>(w->net.host);
  w->site = std::make_unique<EchoSite>(w->net.host);
  for (int port : {443, 8443}) {
    ProxyServerOptions o{.protocol = "trojan", .tls = true, .port = port};
    auto server = StartProxyServer(w->net, dir, o);
    if (!server.ok()) return server.error();
    w->servers.push_back(std::move(server).value());
  }
  return w;
}

std::vector<std::string> TunRouting(const NetNamespace& ns) {
  std::vector<std::string> found;
  for (const char* family : {"-4", "-6"}) {
    std::istringstream rules(toolOutput(ns, "/sbin/ip", {family, "rule", "show"}));
    for (std::string line; std::getline(rules, line);) {
      int pref = std::atoi(line.c_str());
      if ((pref >= 8999 && pref <= 9010) || line.find("2022") != std::string::npos) {
        found.push_back(family + std::string(" rule ") + line);
      }
    }
    std::istringstream routes(
        toolOutput(ns, "/sbin/ip", {family, "route", "show", "table", "2022"}));
    for (std::string line; std::getline(routes, line);) {
      if (!line.empty()) found.push_back(family + std::string(" route ") + line);
    }
  }
  if (toolOutput(ns, "/usr/sbin/nft", {"list", "tables"}).find("korvale_block") !=
      std::string::npos) {
    found.push_back("nft korvale_block");
  }
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace korvale::testkit
