#include "tests/support/singbox.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/net_wait.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace korvale::testkit {

namespace {

using json = nlohmann::json;

Result<CommandResult> runCore(const std::vector<std::string>& args) {
  auto sb = SingBoxPath();
  if (!sb.ok()) return sb.error();
  std::vector<std::string> argv = {sb.value()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  if (!r.ok()) return r.error();
  if (r->exitCode != 0) {
    return Error(JoinArgs(argv) + " failed (exit " + std::to_string(r->exitCode) + "): " + r->err +
                 r->out);
  }
  return r;
}

// Unique per server within the test program.
int nextServerNumber() {
  static std::atomic<int> n{0};
  return ++n;
}

json serverTLS(const ProxyServerOptions& options, const TlsKeyPair& keys,
               const RealityKeyPair* reality) {
  if (reality) {
    return {{"enabled", true},
            {"server_name", options.serverName},
            {"reality",
             {{"enabled", true},
              {"handshake", {{"server", "127.0.0.1"}, {"server_port", 8443}}},
              {"private_key", reality->privateKey},
              {"short_id", {"0123abcd"}}}}};
  }
  return {{"enabled", true},
          {"server_name", options.serverName},
          {"certificate_path", keys.certPath},
          {"key_path", keys.keyPath}};
}

constexpr const char* kTestUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kTestPassword = "korvale-test-password";

// A 2022 method's key: base64 of as many bytes as the method takes.
std::string shadowsocks2022Key(const std::string& method) {
  return method == "2022-blake3-aes-128-gcm" ? "AAECAwQFBgcICQoLDA0ODw=="
                                             : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
}

// The server's users (or, for Shadowsocks, its one key) and the node's
// matching credentials.
void addCredentials(const ProxyServerOptions& options, json& inbound, Node& node) {
  json user = {{"name", "korvale"}};
  const std::string& protocol = options.protocol;
  ProtocolOptions& o = node.Options.edit();
  if (protocol == "vless" || protocol == "vmess" || protocol == "tuic") {
    node.UUID = kTestUUID;
    user["uuid"] = node.UUID;
  }
  if (protocol == "vless") {
    if (!options.flow.empty()) user["flow"] = options.flow;
    node.Flow = options.flow;
  } else if (protocol == "vmess") {
    user["alterId"] = 0;
  } else if (protocol == "shadowsocks") {
    o.Method = options.method;
    node.Password =
        options.method.starts_with("2022-") ? shadowsocks2022Key(options.method) : kTestPassword;
    inbound["method"] = o.Method;
    inbound["password"] = node.Password;
    return;  // one key, no users
  } else {
    node.Password = kTestPassword;
    user["password"] = node.Password;
  }
  if (protocol == "hysteria2" && !options.obfsPassword.empty()) {
    o.Obfs = "salamander";
    o.ObfsPassword = options.obfsPassword;
    inbound["obfs"] = {{"type", o.Obfs}, {"password", o.ObfsPassword}};
  }
  if (protocol == "tuic" && !options.congestionControl.empty()) {
    o.CongestionControl = options.congestionControl;
    inbound["congestion_control"] = o.CongestionControl;
  }
  inbound["users"] = json::array({user});
}

}  // namespace

Result<std::string> SingBoxPath() {
  std::string path = KORVALE_SINGBOX;
  if (path.empty()) {
    return Error("the pinned sing-box core is not configured (build setting KORVALE_SINGBOX)");
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return Error("the pinned sing-box core is missing: " + path +
                 " is not an executable file; build it with scripts/setup-singbox.sh");
  }
  return path;
}

Status CompileRuleSet(const std::string& sourceJson, const std::string& srsPath) {
  std::string src = srsPath + ".json";
  {
    std::ofstream out(src, std::ios::binary);
    out << sourceJson;
    if (!out) return Error("cannot write " + src);
  }
  auto r = runCore({"rule-set", "compile", "-o", srsPath, src});
  if (!r.ok()) return r.error();
  return Status::Ok();
}

Status WriteRuleSets(const std::string& dir) {
  const std::pair<const char*, const char*> sets[] = {
      {"geosite-category-ads-all.srs", R"({"version":2,"rules":[{"domain_suffix":["ads.test"]}]})"},
      {"geosite-cn.srs", R"({"version":2,"rules":[{"domain_suffix":["cn.test"]}]})"},
      {"geoip-cn.srs", R"({"version":2,"rules":[{"ip_cidr":["203.0.113.0/24"]}]})"}};
  for (const auto& [file, source] : sets) {
    if (Status st = CompileRuleSet(source, dir + "/" + file); !st.ok()) return st;
  }
  return Status::Ok();
}

Result<CommandResult> CheckConfig(const std::string& configPath) {
  auto sb = SingBoxPath();
  if (!sb.ok()) return sb.error();
  return RunCommand({sb.value(), "check", "-c", configPath});
}

Result<TlsKeyPair> MakeTlsKeyPair(const TempDir& dir, const std::string& serverName) {
  auto r = runCore({"generate", "tls-keypair", serverName});
  if (!r.ok()) return r.error();
  // The output is the private key's PEM block followed by the certificate's.
  const std::string& pem = r->out;
  size_t cert = pem.find("-----BEGIN CERTIFICATE-----");
  if (cert == std::string::npos) return Error("tls-keypair printed no certificate:\n" + pem);
  std::string stem = "tls-" + std::to_string(nextServerNumber());
  auto key = dir.Write(stem + ".key", pem.substr(0, cert));
  if (!key.ok()) return key.error();
  auto crt = dir.Write(stem + ".crt", pem.substr(cert));
  if (!crt.ok()) return crt.error();
  return TlsKeyPair{crt.value(), key.value()};
}

Result<RealityKeyPair> MakeRealityKeyPair() {
  auto r = runCore({"generate", "reality-keypair"});
  if (!r.ok()) return r.error();
  RealityKeyPair keys;
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("PrivateKey: ")) keys.privateKey = line.substr(12);
    if (line.starts_with("PublicKey: ")) keys.publicKey = line.substr(11);
  }
  if (keys.privateKey.empty() || keys.publicKey.empty()) {
    return Error("reality-keypair printed no key pair:\n" + r->out);
  }
  return keys;
}

Result<std::unique_ptr<Process>> StartCore(const NetNamespace& ns, const std::string& configPath,
                                           const std::string& logPath, const std::string& secret,
                                           std::chrono::milliseconds limit) {
  auto sb = SingBoxPath();
  if (!sb.ok()) return sb.error();
  auto proc = Process::Start(
      {.argv = {sb.value(), "run", "-c", configPath}, .netns = &ns, .logPath = logPath});
  if (!proc.ok()) return proc.error();
  Status up = WaitForHttp(ns, kClashVersionURL, {.bearer = secret}, 200, limit, proc->get());
  if (!up.ok()) return up.error();
  return proc;
}

Result<ProxyServer> StartProxyServer(const TestHost& host, const TempDir& dir,
                                     const ProxyServerOptions& options) {
  auto sb = SingBoxPath();
  if (!sb.ok()) return sb.error();
  // Every server has a certificate: certificate TLS uses it directly, REALITY
  // for the local TLS server its handshakes borrow.
  auto keys = MakeTlsKeyPair(dir, options.serverName);
  if (!keys.ok()) return keys.error();
  std::optional<RealityKeyPair> reality;
  if (options.reality) {
    auto made = MakeRealityKeyPair();
    if (!made.ok()) return made.error();
    reality = made.value();
  }

  const std::string address = options.address.empty() ? TestHost::kHostAddr : options.address;
  Node node;
  node.Name = "test-" + options.protocol;
  node.Server = address;
  node.Port = options.port;
  node.Protocol = options.protocol;
  node.Transport = options.transport.empty() ? "tcp" : options.transport;
  json inbound = {{"type", options.protocol},
                  {"tag", "proxy-in"},
                  {"listen", address},
                  {"listen_port", options.port}};
  addCredentials(options, inbound, node);
  const bool quic = options.protocol == "hysteria2" || options.protocol == "tuic";
  if (options.tls || options.reality || quic) {
    inbound["tls"] = serverTLS(options, keys.value(), reality ? &*reality : nullptr);
    if (options.protocol == "tuic") {
      inbound["tls"]["alpn"] = {"h3"};
      node.ALPN = std::vector<std::string>{"h3"};
    }
    node.TLS = true;
    node.SNI = options.serverName;
    node.AllowInsecure = !options.reality;
  }
  if (reality) {
    node.RealityPublicKey = reality->publicKey;
    node.RealityShortID = "0123abcd";
  }
  if (options.transport == "ws") {
    inbound["transport"] = {{"type", "ws"}, {"path", options.wsPath}};
    node.WSPath = options.wsPath;
    if (options.wsEarlyData > 0) {
      inbound["transport"]["max_early_data"] = options.wsEarlyData;
      inbound["transport"]["early_data_header_name"] = "Sec-WebSocket-Protocol";
      node.WSPath += "?ed=" + std::to_string(options.wsEarlyData);
    }
  } else if (options.transport == "grpc") {
    inbound["transport"] = {{"type", "grpc"}, {"service_name", options.grpcService}};
    node.GRPCService = options.grpcService;
  } else if (options.transport == "httpupgrade" || options.transport == "h2") {
    inbound["transport"] = {{"type", options.transport == "h2" ? "http" : "httpupgrade"},
                            {"path", options.wsPath}};
    node.WSPath = options.wsPath;
  }
  json inbounds = json::array({inbound});
  if (!options.shadowTLSPassword.empty()) {
    // The Shadowsocks inbound moves behind the shadow-tls one, on loopback.
    inbounds[0]["tag"] = "ss-in";
    inbounds[0]["listen"] = "127.0.0.1";
    inbounds[0]["listen_port"] = 18388;
    json users = json::array();
    users.push_back(json::object({{"password", options.shadowTLSPassword}}));
    json shadowTLS = json::object();
    shadowTLS["type"] = "shadowtls";
    shadowTLS["tag"] = "proxy-in";
    shadowTLS["listen"] = address;
    shadowTLS["listen_port"] = options.port;
    shadowTLS["version"] = 3;
    shadowTLS["users"] = std::move(users);
    shadowTLS["handshake"] = json::object({{"server", "127.0.0.1"}, {"server_port", 8443}});
    shadowTLS["detour"] = "ss-in";
    inbounds.push_back(std::move(shadowTLS));
    node.Options.edit().Plugin = "shadow-tls";
    node.Options.edit().PluginOpts =
        "host=" + options.serverName + ";password=" + options.shadowTLSPassword + ";version=3";
  }
  if (options.reality || !options.shadowTLSPassword.empty()) {
    // The TLS server REALITY hands unauthenticated handshakes to.
    inbounds.push_back({{"type", "http"},
                        {"tag", "decoy"},
                        {"listen", "127.0.0.1"},
                        {"listen_port", 8443},
                        {"tls",
                         {{"enabled", true},
                          {"server_name", options.serverName},
                          {"certificate_path", keys->certPath},
                          {"key_path", keys->keyPath}}}});
  }
  json config = {{"log", {{"level", "debug"}, {"timestamp", true}}},
                 {"inbounds", inbounds},
                 {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
  if (!options.hosts.empty()) {
    json rules = json::array();
    for (const auto& [name, ip] : options.hosts) {
      rules.push_back({{"domain", {name}}, {"action", "route-options"}, {"override_address", ip}});
    }
    config["route"] = {{"rules", rules}};
  }

  std::string stem = "server-" + std::to_string(nextServerNumber());
  auto configPath = dir.Write(stem + ".json", config.dump(2));
  if (!configPath.ok()) return configPath.error();
  ProxyServer server;
  server.logPath = dir.File(stem + ".log");
  server.node = node;
  auto proc = Process::Start({.argv = {sb.value(), "run", "-c", configPath.value()},
                              .netns = &host.host,
                              .logPath = server.logPath});
  if (!proc.ok()) return proc.error();
  server.process = std::move(proc).value();
  // A QUIC listener answers no TCP connect: the core's own word must do.
  Status up = quic ? WaitForOutput(*server.process, "sing-box started", std::chrono::seconds(10))
                   : WaitForTcp(host.host, address, options.port, std::chrono::seconds(10),
                                server.process.get());
  if (!up.ok()) return up.error();
  return server;
}

}  // namespace korvale::testkit
