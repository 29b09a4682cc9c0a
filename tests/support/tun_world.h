// A world for TUN mode: the client namespace (where the helper, its core and
// the user's programs run) with an uplink, IPv4 and IPv6, to the host, which
// plays the LAN router with its resolver, a domestic resolver, two proxy
// servers and a site that records who asked. Everything stays inside the two
// namespaces. Lets a test count what went past the tunnel.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"
#include "tests/support/netns.h"
#include "tests/support/singbox.h"

namespace httplib {
class Server;
}

namespace korvale::testkit {

class TempDir;

inline constexpr const char* kClientAddr6 = "2001:db8:1::1";
inline constexpr const char* kHostAddr6 = "2001:db8:1::2";
inline constexpr const char* kSiteAddr6 = "2001:db8:9::10";    // the site's IPv6 address
inline constexpr const char* kTunAddr6 = "fdfe:dcba:9876::1";  // the TUN interface's
inline constexpr const char* kLanResolver = TestHost::kHostAddr;
inline constexpr const char* kDomesticResolver = "223.5.5.5";
// A name that rule mode and global mode both resolve through the proxy.
inline constexpr const char* kProxiedName = "leak-check.proxied.test";

// UDP resolvers on the host (the LAN's and the domestic one) that answer
// nothing and record every question.
class ResolverLog {
 public:
  explicit ResolverLog(const NetNamespace& host);
  ~ResolverLog();
  // Questions for `name` that reached either resolver.
  int Asked(const std::string& name);

 private:
  void serve(int fd);
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::string> questions_;  // guarded by mu_
};

// A web site on the host at TestHost::kTargetAddr and kSiteAddr6, port 80,
// that answers every request with the peer address it saw, and counts them.
class EchoSite {
 public:
  explicit EchoSite(const NetNamespace& host);
  ~EchoSite();
  int From(const std::string& peer);
  int Total();

 private:
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::string> peers_;  // guarded by mu_
};

// The user's programs in the client namespace, until destroyed: every 50 ms a
// lookup of kProxiedName at the LAN and the domestic resolver, and a request
// to the site.
class UserTraffic {
 public:
  explicit UserTraffic(const NetNamespace& client);
  // Requests the site answered so far.
  int Requests() const { return requests_.load(); }

 private:
  void loop(StopToken stop);
  std::atomic<int> requests_{0};
  JoiningThread thread_;
};

struct TunWorld {
  // Builds the namespaces, the resolvers, the site and two trojan servers
  // (ports 443 and 8443; their nodes in `servers`), with files in `dir`.
  static Result<std::unique_ptr<TunWorld>> Create(const TempDir& dir);

  TestHost net;
  std::unique_ptr<ResolverLog> resolvers;
  std::unique_ptr<EchoSite> site;
  std::vector<ProxyServer> servers;
};

// What a TUN core and the helper's guards leave in `ns`: the core's policy
// rules (preferences 9000 to 9010), the helper's before them (8999), the
// routes of table 2022 and the helper's nftables block, one line each.
std::vector<std::string> TunRouting(const NetNamespace& ns);
std::string Joined(const std::vector<std::string>& lines);

}  // namespace korvale::testkit
