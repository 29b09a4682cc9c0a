// Support for tests that run real processes and the real sing-box core.
//
//   #include "tests/support/testing.h"      (link korvale_testing)
//
// The pieces, each in a header of its own:
//   temp_dir.h  TempDir: a fresh directory per test, removed afterwards
//               (kept when KORVALE_KEEP_TMP is set, for post-mortems).
//   netns.h     NetNamespace: a fresh network namespace with loopback up; run
//               code on a thread inside it (sockets made there stay there).
//               TestHost: a client namespace and a "test host" namespace on a
//               veth pair at non-private addresses (198.18.0.0/15), for
//               servers that the client must reach through its proxy outbound.
//   process.h   Process: fork+exec of an argument list, optionally inside a
//               namespace, output into a log file; stopped (TERM, then KILL)
//               when destroyed. RunCommand: a one-shot tool with its output.
//   singbox.h   SingBoxPath (fails with the reason when the pinned core is
//               missing), rule-set compilation, key pairs, the client core on
//               a document, and proxy servers (trojan+TLS, VLESS plain, WS,
//               gRPC, REALITY, vision, VMess, Shadowsocks, Hysteria2, TUIC)
//               on the test host.
//   net_wait.h  bounded waits for a TCP port or an HTTP endpoint, HTTP GET
//               (optionally through a proxy), a tiny HTTP target and a UDP
//               echo server, a SOCKS5 UDP round trip.
//   bounded.h   BoundedCall: a call on a thread of its own that the test
//               waits for with a limit, failing by name when it hangs.
//   host_front.h  a front that relays an HTTP request to a backend only
//               when its Host header names the expected site (a CDN).
//   unix_socket.h  a client end of a Unix stream socket (connect, send all,
//               read until close), for the helper's control socket.
//
// Included on their own where a test needs them (not by this header):
//   nodes.h     TestNode, NumberedNodes and FirstID: Node fixtures and their
//               ids in a new state's subscription; header only, no platform
//               code (the pure suites that build on a Mac use it).
//   scripted_helper.h  ScriptedHelper: the helper's control socket scripted
//               by command (kHelperCommands), recording what it was asked.
//   fake_clash.h  FakeClash: the core's Clash API on a loopback port, and
//               ports that refuse or never answer.
//   local_server.h  LocalServer: a local HTTP(S) server (cpp-httplib) whose
//               stalling handlers end when it shuts down.
//   https_target.h  an HTTPS site on a test host answering 204, as a delay
//               test address does, counting its requests.
//   networksetup_state.h  pieces of the networksetup stand-in's state file,
//               for tests that start from a user's own proxy settings.
//
// Rules for every test that uses them: every run of sing-box is inside a
// namespace of its own (so the fixed ports 7890/19090 never collide and
// nothing leaves this machine); names and directories are unique per test,
// so tests run in parallel; every wait has a limit.
//
// Typical use:
//   KT_ASSIGN_OR_FAIL(auto host, TestHost::Create());
//   TempDir dir;
//   KT_ASSIGN_OR_FAIL(auto server, StartProxyServer(host, dir, {.protocol = "trojan", .tls =
//   true}));
//   ... BuildConfig(server.node, settings, rulesDir, secret) -> dir.Write("config.json", text)
//   KT_ASSIGN_OR_FAIL(auto core, StartCore(host.client, dir, "config.json", secret));
//   KT_ASSIGN_OR_FAIL(auto reply, HttpGet(host.client, TargetUrl(), {.proxy = kMixedProxy}));
#pragma once

#include <gtest/gtest.h>

#include "tests/support/bounded.h"
#include "tests/support/host_front.h"
#include "tests/support/net_wait.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/singbox.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

// Evaluates `expr` (a korvale::Result<T>); on error fails the test with the
// error's text and returns from the test body, else moves the value into `lhs`.
#define KT_CONCAT_INNER(a, b) a##b
#define KT_CONCAT(a, b) KT_CONCAT_INNER(a, b)
#define KT_ASSIGN_OR_FAIL(lhs, expr) \
  KT_ASSIGN_OR_FAIL_IMPL(KT_CONCAT(kt_result_, __LINE__), lhs, expr)
#define KT_ASSIGN_OR_FAIL_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                         \
  ASSERT_TRUE(tmp.ok()) << #expr ": " << tmp.error().text(); \
  lhs = std::move(tmp).value()

// Fails the test (and returns) unless `expr`, a korvale::Status, is ok.
#define KT_ASSERT_OK(expr)                                                 \
  do {                                                                     \
    auto kt_status = (expr);                                               \
    ASSERT_TRUE(kt_status.ok()) << #expr ": " << kt_status.error().text(); \
  } while (0)
