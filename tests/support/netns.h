// Network namespaces for tests. A NetNamespace is held by a descriptor only
// (nothing under /run/netns), so it disappears with its last user and never
// collides with another test's. Code runs inside it on a thread of its own:
// a socket made there stays in the namespace for its whole life.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"

namespace korvale::testkit {

class NetNamespace {
 public:
  // A new, empty namespace whose loopback interface is up.
  static Result<NetNamespace> Create();
  NetNamespace() = default;
  ~NetNamespace();
  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&& other) noexcept;

  int fd() const { return fd_; }
  // A path naming the namespace for `ip ... netns PATH` while this object lives.
  std::string path() const;

  // Runs `fn` to its end on a thread inside the namespace.
  Status Run(const std::function<void()>& fn) const;
  // Starts `fn` on a thread inside the namespace; the thread is asked to stop
  // and joined when the returned thread is destroyed.
  JoiningThread Spawn(std::function<void(StopToken)> fn) const;
  // `ip ARGS...` inside the namespace.
  Status Ip(const std::vector<std::string>& args) const;

 private:
  int fd_ = -1;
};

// Two namespaces joined by a veth pair: the client side (where the client
// core runs) at kClientAddr and the test host at kHostAddr. The host also owns
// kTargetAddr on its loopback, which the client has no route to: traffic that
// reaches a server at kTargetAddr provably went through a proxy on the host.
// All three addresses are non-private (198.18.0.0/15), so the core's
// private-address rule does not send them direct.
struct TestHost {
  static constexpr const char* kClientAddr = "198.18.0.1";
  static constexpr const char* kHostAddr = "198.18.0.2";
  static constexpr const char* kTargetAddr = "198.19.0.10";

  static Result<TestHost> Create();

  NetNamespace client;
  NetNamespace host;
};

}  // namespace korvale::testkit
