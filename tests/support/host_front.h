// A front that lets an HTTP request (a WebSocket upgrade, say) through to a
// backend only when its Host header names the expected site, as a CDN or a
// reverse proxy in front of a proxy server does. Anything else gets 421 and
// is closed. Served on threads inside the given namespace until destroyed.
//
// With an upgrade path the front is the HTTP upgrade's server itself: a
// request for that path (and site) is answered 101, and only the stream that
// follows its head goes to the backend, a server with no transport of its
// own. The client's first bytes may come right behind the request; they are
// relayed, none lost.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"

namespace korvale::testkit {

class NetNamespace;

class HostFront {
 public:
  // Listens on ip:port in `ns`; a request whose Host is `site` is relayed,
  // head and all, to backendIp:backendPort (reached from `ns`). `ns` must
  // outlive the front.
  static Result<std::unique_ptr<HostFront>> Start(const NetNamespace& ns, const std::string& ip,
                                                  int port, std::string site, std::string backendIp,
                                                  int backendPort, std::string upgradePath = {});
  ~HostFront();

  int relayed() const { return relayed_.load(); }
  int refused() const { return refused_.load(); }

 private:
  HostFront(const NetNamespace& ns, int fd, std::string site, std::string backendIp,
            int backendPort, std::string upgradePath);
  void accept(StopToken stop);
  void serve(int client, StopToken stop);

  const NetNamespace& ns_;
  int fd_;
  std::string site_, backendIp_, upgradePath_;
  int backendPort_;
  std::atomic<int> relayed_{0}, refused_{0};
  std::mutex mu_;                           // guards connections_
  std::vector<JoiningThread> connections_;  // one per accepted connection
  JoiningThread acceptor_;                  // last member: stopped and joined first
};

}  // namespace korvale::testkit
