// The world of the real-traffic tests: a test host with an HTTP target and a
// UDP echo that the client namespace has no route to, a sing-box proxy
// server on that host, and the client core running the document the builder
// makes for a node. An answer from the target proves the bytes went through
// the server.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace korvale {

class TrafficWorld : public ::testing::Test {
 protected:
  static constexpr int kTargetPort = 8080;
  static constexpr int kEchoPort = 5353;
  static constexpr const char* kTargetBody = "hello from the test host";

  // The host, its target and echo, and the proxy server of `options`.
  // Fatal failures stop the test (call through ASSERT_NO_FATAL_FAILURE).
  void StartServer(const testkit::ProxyServerOptions& options);
  // The client core on the builder's document for `node`, default settings.
  void StartClient(const Node& node);

  std::string TargetURL() const;
  // The target through the client's mixed inbound.
  Result<testkit::HttpReply> GetTargetThroughProxy() const;
  // A datagram through the SOCKS5 side of the mixed inbound reaches the echo
  // and its answer comes back.
  void ExpectUdpThroughProxy() const;
  // The client core's and the server's output, for a failure's message.
  std::string Outputs() const;

  testkit::TempDir dir;
  std::unique_ptr<testkit::TestHost> host;
  std::unique_ptr<testkit::HttpTarget> target;
  std::unique_ptr<testkit::UdpEcho> echo;
  testkit::ProxyServer server;
  std::string document;  // the client core's configuration
  std::unique_ptr<testkit::Process> core;
};

}  // namespace korvale
