// The one maker of Node fixtures: a Trojan node over TCP with TLS, the shape
// most tests need. A test changes only the fields its case is about, so what
// differs from the plain node is what the test is about.
//
// Header only, with no platform code: the pure-code suites that also build
// on a Mac use it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/model/models.h"

namespace korvale::testkit {

inline Node TestNode(std::string name = "测试节点", std::string server = "198.18.0.2",
                     int64_t port = 443) {
  Node n;
  n.Name = std::move(name);
  n.Server = std::move(server);
  n.Port = port;
  n.Password = "pw";
  n.Protocol = "trojan";
  n.Transport = "tcp";
  n.TLS = true;
  return n;
}

// `count` nodes named "<prefix><i>" on one server, on ports firstPort + i.
inline std::vector<Node> NumberedNodes(int count, const std::string& prefix = "n",
                                       const std::string& server = "192.0.2.1",
                                       int64_t firstPort = 100) {
  std::vector<Node> nodes;
  for (int i = 0; i < count; ++i) {
    nodes.push_back(TestNode(prefix + std::to_string(i), server, firstPort + i));
  }
  return nodes;
}

// The NodeID of `n` as a node of a new state's one subscription.
inline std::string FirstID(const Node& n) {
  return NodeID(NewSubscription(kFirstSubscriptionID), n);
}

}  // namespace korvale::testkit
