// The pinned sing-box core in tests: where it is, compiled rule sets, key
// pairs, the client core on a document, and proxy servers on a TestHost.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/base/result.h"
#include "internal/core/model/models.h"
#include "tests/support/process.h"

namespace korvale::testkit {

class NetNamespace;
class TempDir;
struct TestHost;

// The pinned core (the build setting KORVALE_SINGBOX). The error says what is
// missing and how to get it; tests that need the core must fail on it, never
// skip.
Result<std::string> SingBoxPath();

// Compiles a rule-set JSON source (e.g. {"version":2,"rules":[...]}) into the
// binary file `srsPath` with `sing-box rule-set compile`.
Status CompileRuleSet(const std::string& sourceJson, const std::string& srsPath);

// Compiles the three rule sets the core document refers to into `dir`:
// geosite-category-ads-all.srs (suffix "ads.test"), geosite-cn.srs (suffix
// "cn.test") and geoip-cn.srs (203.0.113.0/24).
Status WriteRuleSets(const std::string& dir);

// `sing-box check -c configPath`: exit code and output.
Result<CommandResult> CheckConfig(const std::string& configPath);

struct TlsKeyPair {
  std::string certPath, keyPath;
};
// A self-signed certificate for `serverName` (sing-box generate tls-keypair),
// written into `dir`.
Result<TlsKeyPair> MakeTlsKeyPair(const TempDir& dir, const std::string& serverName);

struct RealityKeyPair {
  std::string privateKey, publicKey;
};
Result<RealityKeyPair> MakeRealityKeyPair();

// The Clash API of a core started on a document BuildConfig made.
inline constexpr const char* kClashVersionURL = "http://127.0.0.1:19090/version";
inline constexpr const char* kMixedProxy = "http://127.0.0.1:7890";

// Starts `sing-box run -c configPath` inside `ns` (output in logPath) and
// waits until GET /version with `secret` answers 200. The error carries the
// core's output when it exits or never answers.
Result<std::unique_ptr<Process>> StartCore(
    const NetNamespace& ns, const std::string& configPath, const std::string& logPath,
    const std::string& secret, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A proxy server on the test host, made from the same binary.
struct ProxyServerOptions {
  // "trojan", "vless", "vmess", "shadowsocks", "hysteria2" or "tuic".
  std::string protocol = "trojan";
  std::string transport{};  // "", "ws", "grpc", "httpupgrade" or "h2" (HTTP/2; path wsPath)
  bool tls = false;         // certificate TLS (self-signed); trojan needs TLS or REALITY
  bool reality = false;     // REALITY instead of certificate TLS
  std::string flow{};       // VLESS user flow, e.g. "xtls-rprx-vision"
  std::string serverName = "proxy.test";
  std::string wsPath = "/ws";
  // WebSocket early data up to this many bytes, in the Sec-WebSocket-Protocol
  // header as Xray's clients send it; 0 for none.
  int wsEarlyData = 0;
  std::string grpcService = "korvale";
  int port = 443;
  std::string method = "aes-128-gcm";  // Shadowsocks; a 2022 method gets a key of its length
  std::string obfsPassword{};          // Hysteria2: salamander with this password
  std::string congestionControl{};     // TUIC: "cubic", "new_reno" or "bbr"
  // Where it listens and where its node points: "" = TestHost::kHostAddr,
  // which the client reaches on its own link. TestHost::kTargetAddr is
  // reached through the client's default route, as a real server is.
  std::string address{};
  // Names the server itself resolves, to addresses on the test host (a
  // route rule with "override_address"): targets by name without DNS.
  std::vector<std::pair<std::string, std::string>> hosts{};
  // Shadowsocks behind a shadow-tls v3 server with this password, which
  // borrows its handshakes from a local TLS server for serverName.
  std::string shadowTLSPassword{};
};

struct ProxyServer {
  std::unique_ptr<Process> process;
  std::string logPath;
  // A node that reaches this server (certificate TLS: AllowInsecure, since
  // the certificate is self-signed). Feed it to BuildConfig.
  Node node;
};

// Writes the server's configuration into `dir`, starts it in the host
// namespace and waits until it accepts connections (over QUIC, until the
// core reports itself started). Hysteria2 and TUIC always use certificate
// TLS. Several servers may run
// on one host on different ports.
Result<ProxyServer> StartProxyServer(const TestHost& host, const TempDir& dir,
                                     const ProxyServerOptions& options);

}  // namespace korvale::testkit
