// FetchSubscription against local HTTP and HTTPS servers. Nothing here leaves
// the machine: the servers listen on 127.0.0.1, and the one name lookup that
// must fail uses a name under ".invalid".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/base/stop_token.h"
#include "internal/core/subscription/subscription.h"
#include "tests/subscription/fetch_fixtures.h"

namespace korvale {
namespace {

using ::testing::HasSubstr;
using testing::LocalServer;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kLinks =
    "trojan://pw1@a.example:443#HK%2001\n"
    "vless://11111111-2222-3333-4444-555555555555@b.example:8443?security=tls#JP%2002\n";

// The parts of a link that carry the user's access token.
constexpr const char* kSecretPath = "/api/v1/client/SECRETPATH";
constexpr const char* kSecretQuery = "token=SECRETTOKEN";

FetchOptions Quick() {
  FetchOptions o;
  o.timeout = std::chrono::milliseconds(800);
  return o;
}

void ExpectNoSecret(const Error& e) {
  EXPECT_THAT(e.text(), Not(HasSubstr("SECRETPATH")));
  EXPECT_THAT(e.text(), Not(HasSubstr("SECRETTOKEN")));
}

TEST(FetchSubscription, ReadsNodesQuotaAndProfileName) {
  LocalServer server;
  std::mutex mu;
  httplib::Headers seen;
  server.http().Get(kSecretPath, [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen = req.headers;
    }
    res.set_header("Subscription-Userinfo", "upload=1; download=2; total=1073741824; expire=0");
    res.set_header("Content-Disposition", "attachment; filename=\"机场 A.yaml\"");
    res.set_content(kLinks, "text/plain");
  });
  server.Start();

  auto r = FetchSubscription(server.base() + kSecretPath + "?" + kSecretQuery);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->Nodes.size(), 2u);
  EXPECT_EQ(r->Nodes[1].Name, "JP 02");
  EXPECT_EQ(r->Name, "机场 A");
  EXPECT_TRUE(r->HasUsage);
  EXPECT_EQ(r->Quota.Total, 1073741824);

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.count("User-Agent"), 1u);
  EXPECT_EQ(seen.find("User-Agent")->second, "Clash/v1.18.0");
  // The one header of our own; libcurl's default "Accept" is dropped.
  EXPECT_EQ(seen.count("Accept"), 0u);
}

TEST(FetchSubscription, StatusIsCheckedAfterTheBody) {
  LocalServer server;
  server.http().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(kLinks, "text/plain");
  });
  server.http().Get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!DOCTYPE html><HTML><body>请登录</body></HTML>", "text/html");
  });
  server.http().Get("/moved-nowhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;  // a redirect without a Location is an answer of its own
  });
  server.Start();

  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/gone", "订阅服务器返回 HTTP 404"},
      {"/login", "订阅服务器返回了网页而不是节点列表"},
      {"/moved-nowhere", "订阅服务器返回 HTTP 302"},
  };
  for (const Case& c : cases) {
    auto r = FetchSubscription(server.base() + c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// A server whose /hop/N redirects to /hop/N-1 and /hop/0 serves the links;
// it records the User-Agent of every request.
class RedirectServer {
 public:
  RedirectServer() {
    server_.http().Get(
        R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mu_);
            agents_.push_back(req.get_header_value("User-Agent"));
          }
          const int n = std::stoi(req.matches[1]);
          if (n == 0) {
            res.set_content(kLinks, "text/plain");
            return;
          }
          // Alternate relative and absolute references.
          const std::string next = "/hop/" + std::to_string(n - 1) + "?" + kSecretQuery;
          res.set_redirect(n % 2 ? next : server_.base() + next, n % 3 ? 302 : 301);
        });
    server_.Start();
  }
  std::string Link(int hops) const { return server_.base() + "/hop/" + std::to_string(hops); }
  std::vector<std::string> agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }

 private:
  LocalServer server_;
  std::mutex mu_;  // guards agents_
  std::vector<std::string> agents_;
};

TEST(FetchSubscription, FollowsTenRedirectsWithTheHeaderOnEachHop) {
  RedirectServer server;
  auto r = FetchSubscription(server.Link(10));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Nodes.size(), 2u);
  EXPECT_THAT(server.agents(), ::testing::Each(std::string("Clash/v1.18.0")));
  EXPECT_EQ(server.agents().size(), 11u);
}

TEST(FetchSubscription, StopsAtTheEleventhRedirect) {
  RedirectServer server;
  auto r = FetchSubscription(server.Link(11) + "?" + kSecretQuery);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("网络错误："));
  EXPECT_THAT(r.error().text(), HasSubstr("重定向次数过多"));
  ExpectNoSecret(r.error());
}

TEST(FetchSubscription, HttpsWithTrustedCertificateAndRedirectFromHttp) {
  testing::TempDir dir;
  testing::WriteSelfSignedCertificate(dir.path());
  LocalServer tls(dir.path() + "/cert.pem", dir.path() + "/key.pem");
  tls.http().Get("/sub", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kLinks, "text/plain");
  });
  tls.Start();
  LocalServer plain;
  plain.http().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(tls.base() + "/sub", 307);
  });
  plain.Start();

  FetchOptions trusted;
  trusted.caFile = dir.path() + "/cert.pem";
  auto r = FetchSubscription(plain.base() + "/sub", trusted);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Nodes.size(), 2u);

  // Without the test's trust anchor the system store applies and refuses it.
  auto refused = FetchSubscription(tls.base() + kSecretPath + "?" + kSecretQuery);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), StartsWith("网络错误："));
  EXPECT_THAT(refused.error().text(), HasSubstr("证书"));
  ExpectNoSecret(refused.error());
}

TEST(FetchSubscription, GzipIsDecodedAndTheLimitCountsDecodedBytes) {
  // 20 MiB of links that compress to a fraction of that: only the first
  // 8 MiB are read, so the last link never arrives.
  std::string body;
  int i = 0;
  while (body.size() < 20u * 1024 * 1024) {
    body += "trojan://pw@h" + std::to_string(i++) + ".example:443#n\n";
  }
  const std::string lastHost = "h" + std::to_string(i - 1) + ".example";
  const std::string compressed = testing::Gzip(body);
  ASSERT_LT(compressed.size(), 8u * 1024 * 1024);

  LocalServer server;
  std::string acceptEncoding;
  server.http().Get("/sub", [&](const httplib::Request& req, httplib::Response& res) {
    acceptEncoding = req.get_header_value("Accept-Encoding");
    res.set_header("Content-Encoding", "gzip");
    res.set_content(compressed, "application/octet-stream");
  });
  server.Start();

  auto r = FetchSubscription(server.base() + "/sub");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(acceptEncoding, HasSubstr("gzip"));
  EXPECT_GT(r->Nodes.size(), 100000u);
  EXPECT_NE(r->Nodes.back().Server, lastHost);
}

TEST(FetchSubscription, BodyIsCutAtEightMebibytesWithoutAnError) {
  constexpr size_t kLimit = 8 * 1024 * 1024;
  const std::string filler = "# " + std::string(1000, 'x') + "\n";
  std::string body = "trojan://pw@first.example:443#first\n";
  while (body.size() + filler.size() < kLimit - 2000) body += filler;
  body += "#" + std::string(kLimit - 40 - body.size() - 2, 'y') + "\n";
  // This link straddles the limit: 40 bytes of it arrive, so its name is cut short.
  body += "trojan://pw@cut.example:443#abcdefghijklmnopqrstuvwxyz\n";
  body += "trojan://pw@after.example:443#after\n";
  ASSERT_GT(body.size(), kLimit);

  LocalServer server;
  server.http().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  server.Start();

  auto r = FetchSubscription(server.base() + "/sub");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->Nodes.size(), 2u);
  EXPECT_EQ(r->Nodes[0].Name, "first");
  EXPECT_EQ(r->Nodes[1].Server, "cut.example");
  EXPECT_EQ(r->Nodes[1].Name, "abcdefghijkl");
}

TEST(FetchSubscription, StallBeforeTheHeadersIsANetworkError) {
  LocalServer server;
  server.http().Get(kSecretPath, [&](const httplib::Request&, httplib::Response& res) {
    server.Stall(10);
    res.set_content(kLinks, "text/plain");
  });
  server.Start();
  auto r = FetchSubscription(server.base() + kSecretPath + "?" + kSecretQuery, Quick());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("网络错误："));
  EXPECT_THAT(r.error().text(), HasSubstr("超时"));
  ExpectNoSecret(r.error());
}

TEST(FetchSubscription, StallInTheBodyIsAReadError) {
  LocalServer server;
  server.http().Get(kSecretPath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(kLinks, std::strlen(kLinks));
        return true;
      }
      server.Stall(10);
      return false;
    });
  });
  server.Start();
  auto r = FetchSubscription(server.base() + kSecretPath + "?" + kSecretQuery, Quick());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("读取订阅失败："));
  EXPECT_THAT(r.error().text(), HasSubstr("超时"));
  ExpectNoSecret(r.error());
}

// The application quitting ends a download that stalls, before the headers
// or in the body, instead of waiting out the time limit (here the server's
// 10 s stall, after which an uncancelled download would succeed).
TEST(FetchSubscription, StopEndsAStalledDownload) {
  for (bool inBody : {false, true}) {
    SCOPED_TRACE(inBody ? "stall in the body" : "stall before the headers");
    LocalServer server;
    server.http().Get(kSecretPath, [&](const httplib::Request&, httplib::Response& res) {
      if (!inBody) server.Stall(10);
      res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write(kLinks, std::strlen(kLinks));
          return true;
        }
        if (inBody) server.Stall(10);
        sink.done();
        return true;
      });
    });
    server.Start();
    StopSource quitting;
    FetchOptions options;
    options.stop = quitting.get_token();
    JoiningThread quit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      quitting.request_stop();
    });
    auto r = FetchSubscription(server.base() + kSecretPath + "?" + kSecretQuery, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "网络错误：请求已取消");
  }
}

// Every way of failing before an answer, each with the token in the link.
TEST(FetchSubscription, FailureTextsNeverRepeatPathOrQuery) {
  LocalServer server;
  server.http().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(std::string("ftp://127.0.0.1") + kSecretPath + "?" + kSecretQuery, 302);
  });
  server.http().Get("/to-garbage", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(std::string("http://[zz") + kSecretPath + "?" + kSecretQuery, 302);
  });
  server.Start();
  // A port nobody listens on: bind one, then close it again.
  int closedPort;
  {
    LocalServer gone;
    gone.Start();
    closedPort = gone.port();
  }
  const std::string tail = std::string(kSecretPath) + "?" + kSecretQuery;

  struct Case {
    std::string link;
    std::string prefix;
    std::vector<std::string> mentions;
  } cases[] = {
      {"http://sub.korvale-test.invalid" + tail, "网络错误：", {"lookup", "no such host"}},
      {"http://127.0.0.1:" + std::to_string(closedPort) + tail, "网络错误：", {"127.0.0.1"}},
      {server.base() + "/to-ftp?" + kSecretQuery, "网络错误：", {"ftp"}},
      {server.base() + "/to-garbage?" + kSecretQuery, "网络错误：", {"重定向"}},
      {"gopher://127.0.0.1" + tail, "网络错误：", {"gopher"}},
      {"127.0.0.1" + tail, "网络错误：", {}},
      {"http://127.0.0.1:99999" + tail, "订阅地址无效", {}},
      {"http://bad host" + tail, "订阅地址无效", {}},
  };
  for (const Case& c : cases) {
    auto r = FetchSubscription(c.link, Quick());
    ASSERT_FALSE(r.ok()) << c.link;
    EXPECT_THAT(r.error().text(), StartsWith(c.prefix)) << c.link;
    for (const std::string& m : c.mentions) EXPECT_THAT(r.error().text(), HasSubstr(m)) << c.link;
    ExpectNoSecret(r.error());
  }
  EXPECT_EQ(FetchSubscription("http://127.0.0.1:99999/x").error().text(), "订阅地址无效");
}

// Fetches `link` through a "proxy" from the environment that answers every
// request itself, and returns the request target the proxy saw ("" when the
// fetch failed).
std::string TargetSeenByProxy(const std::string& link) {
  LocalServer proxy;
  std::string target;
  proxy.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content(kLinks, "text/plain");
  });
  proxy.Start();
  setenv("http_proxy", proxy.base().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto r = FetchSubscription(link);
  unsetenv("http_proxy");
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? target : "";
}

TEST(FetchSubscription, UsesTheProxyFromTheEnvironment) {
  // The target name cannot be resolved, so only a request sent through the
  // proxy can succeed.
  EXPECT_EQ(TargetSeenByProxy("http://sub.korvale-test.invalid/sub"),
            "http://sub.korvale-test.invalid/sub");
}

// A host with non-ASCII labels goes out in its ASCII form, whatever the
// process's locale (libcurl converts it itself only under a UTF-8 one).
TEST(FetchSubscription, NonASCIIHostGoesOutInItsASCIIForm) {
  EXPECT_EQ(TargetSeenByProxy("http://例子.korvale-test.invalid/sub"),
            "http://xn--fsqu00a.korvale-test.invalid/sub");
}

// Spaces and non-ASCII letters that users paste into a path or query go out
// percent-encoded, the same with every libcurl (older ones reject a space).
TEST(FetchSubscription, SpacesAndNonASCIIAfterTheHostArePercentEncoded) {
  struct Case {
    const char* link;
    const char* sent;
  };
  const Case cases[] = {
      {"http://sub.korvale-test.invalid/my sub?name=a b",
       "http://sub.korvale-test.invalid/my%20sub?name=a%20b"},
      {"http://sub.korvale-test.invalid/订阅?k=%41",
       "http://sub.korvale-test.invalid/%E8%AE%A2%E9%98%85?k=%41"},
      {"http://例子.korvale-test.invalid:8080/a b",
       "http://xn--fsqu00a.korvale-test.invalid:8080/a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(TargetSeenByProxy(c.link), c.sent);
  }
}

// Through a proxy, the proxy's answer to CONNECT is not the server's: a
// tunnel that is refused, or that breaks before TLS with the server is up,
// means the request was never answered.
TEST(FetchSubscription, FailedProxyTunnelIsANetworkError) {
  struct Case {
    std::string answer;
    std::string mention;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", "TLS"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", "407"},
  };
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::CannedProxy proxy(c.answer);
    setenv("https_proxy", proxy.base().c_str(), 1);
    auto r = FetchSubscription(
        std::string("https://sub.korvale-test.invalid") + kSecretPath + "?" + kSecretQuery,
        Quick());
    unsetenv("https_proxy");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith("网络错误："));
    EXPECT_THAT(r.error().text(), HasSubstr(c.mention));
    ExpectNoSecret(r.error());
  }
}

}  // namespace
}  // namespace korvale
