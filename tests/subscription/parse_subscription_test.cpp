// Decoding whole bodies: the forms, the failure texts, the quota header and
// the profile name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "internal/core/base/text_util.h"
#include "internal/core/subscription/subscription.h"

namespace korvale {
namespace {

const std::string kTwoLinks =
    "trojan://p1@a.example:443?sni=a#%E9%A6%99%E6%B8%AF%2001\n"
    "trojan://p2@b.example:443?sni=b#%E6%97%A5%E6%9C%AC%2002~~~\n";

// Base64 with a line break every 76 characters and the padding removed.
std::string Wrapped(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\n";
  return out;
}

std::string UrlSafe(std::string s) {
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

TEST(ParseSubscription, BodyForms) {
  const std::string b64 = base64Encode(kTwoLinks);
  ASSERT_NE(b64.find_first_of("+/"), std::string::npos) << "the fixture must use both alphabets";
  const std::string yaml = "proxies:\n  - {name: y, type: vless, server: s, port: 443, uuid: u}\n";
  struct Case {
    std::string name;
    std::string body;
    size_t nodes;
  } cases[] = {
      {"plain", kTwoLinks, 2},
      {"base64 wrapped, unpadded", Wrapped(b64), 2},
      {"base64 url-safe", Wrapped(UrlSafe(b64)), 2},
      {"base64 with CRLF and blanks around", "  \r\n" + Wrapped(b64) + "\r\n  ", 2},
      {"yaml", yaml, 1},
      // Decoded text is read only when it contains "://".
      {"base64 of yaml", base64Encode("# https://provider.example\n" + yaml), 1},
      {"ideographic spaces around", "\u3000" + kTwoLinks + "\u3000", 2},
      // Editors on Windows put a byte order mark first.
      {"plain with a BOM", "\xEF\xBB\xBF" + kTwoLinks, 2},
      {"base64 with a BOM", "\xEF\xBB\xBF" + Wrapped(b64), 2},
      {"yaml with a BOM", "\xEF\xBB\xBF" + yaml, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSubscription(c.body, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Nodes.size(), c.nodes);
    EXPECT_EQ(r->Name, "");
    EXPECT_FALSE(r->HasUsage);
  }
  auto r = ParseSubscription(Wrapped(UrlSafe(b64)), nullptr);
  EXPECT_EQ(r->Nodes[1].Name, "日本 02~~~");
  EXPECT_EQ(r->Nodes[1].Region, "JP");
}

TEST(ParseSubscription, FailureTexts) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "订阅内容为空"},
      {"\n \r\n\t ", "无法识别的订阅格式"},
      {"\u3000\u00a0", "无法识别的订阅格式"},
      {"\xEF\xBB\xBF\r\n", "无法识别的订阅格式"},
      {"<!DOCTYPE html>\n<HTML><body>登录</body></HTML>", "订阅服务器返回了网页而不是节点列表"},
      {"hello world", "订阅中没有可用的节点"},
      {"vmess://abc\nss://def", "订阅中没有可用的节点；已跳过 2 个节点：链接无法读取 ×2"},
      {base64Encode("just some text, no links"), "订阅中没有可用的节点"},
      {base64Encode("vmess://abc\n"), "订阅中没有可用的节点；已跳过 1 个节点：链接无法读取 ×1"},
      {base64Encode("proxies:\n  - {name: y, type: vless, server: s, port: 443, uuid: u}\n"),
       "订阅中没有可用的节点"},
      {"trojan://pw@h:443#剩余流量：10GB\ntrojan://pw@h:443#过期时间：2025-01-01",
       "订阅中没有可用的节点"},
      {"<html>trojan://pw@h:443#过期时间</html>", "订阅服务器返回了网页而不是节点列表"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ParseSubscription(c.body, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(ParseSubscription, NoticesGoAndQuotaComesAlong) {
  Headers h{{"subscription-userinfo", "upload=10; download=20; total=100"}};
  auto r = ParseSubscription(
      "trojan://pw@h:443#剩余流量：10GB\ntrojan://pw@h:443#HK 1\ntrojan://pw@h:443#HK 1\n", &h);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Nodes.size(), 1u);
  EXPECT_EQ(r->Nodes[0].Name, "HK 1");
  EXPECT_TRUE(r->HasUsage);
  EXPECT_EQ(r->Quota.Upload, 10);
  EXPECT_EQ(r->Quota.Download, 20);
  EXPECT_EQ(r->Quota.Total, 100);
}

TEST(TrafficHeader, Items) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string value;
    int64_t upload, download, total;
    bool hasUsage;
    bool expire;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=0", 1, 2, 3, true, false},
      {"expire=1700000000", 0, 0, 0, false, true},
      {"Upload=5", 0, 0, 0, false, false},
      {"total=1.5e9", 0, 0, 0, false, false},
      {"total=+5;upload=-3", -3, 0, 5, true, false},
      {"upload=-3", -3, 0, 0, false, false},
      {"total=99999999999999999999", 0, 0, kMax, true, false},
      {"upload=-99999999999999999999", kMin, 0, 0, false, false},
      {"total=9223372036854775807;download=-9223372036854775808", 0, kMin, kMax, true, false},
      {" total = 7 ;; download ; =4; upload=", 0, 0, 7, true, false},
      {"total=1=2", 0, 0, 0, false, false},
      {"total=5; total=6", 0, 0, 6, true, false},
      {"expire=-5", 0, 0, 0, false, false},
      {"", 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Headers h{{"Subscription-Userinfo", c.value}};
    const TrafficQuota q = parseTrafficHeader(&h);
    EXPECT_EQ(q.Quota.Upload, c.upload);
    EXPECT_EQ(q.Quota.Download, c.download);
    EXPECT_EQ(q.Quota.Total, c.total);
    EXPECT_EQ(q.HasUsage, c.hasUsage);
    EXPECT_EQ(q.Quota.Expire.has_value(), c.expire);
  }
  EXPECT_FALSE(parseTrafficHeader(nullptr).HasUsage);
}

TEST(TrafficHeader, FirstOccurrenceAndLocalExpiry) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  Headers h;
  h.emplace("SUBSCRIPTION-USERINFO", "total=1; expire=1700000000");
  h.emplace("Subscription-Userinfo", "total=2");
  const TrafficQuota q = parseTrafficHeader(&h);
  EXPECT_EQ(q.Quota.Total, 1);
  ASSERT_TRUE(q.Quota.Expire);
  EXPECT_EQ(q.Quota.Expire->seconds.time_since_epoch().count(), 1700000000);
  EXPECT_EQ(q.Quota.Expire->offsetSeconds, 8 * 3600);

  // A "never expires" value far beyond the year 9999 stays a valid time.
  Headers far{{"Subscription-Userinfo", "expire=99999999999999"}};
  const TrafficQuota f = parseTrafficHeader(&far);
  ASSERT_TRUE(f.Quota.Expire);
  EXPECT_GT(f.Quota.Expire->seconds.time_since_epoch().count(), 253000000000);
  EXPECT_THAT(FormatRFC3339(*f.Quota.Expire), ::testing::StartsWith("9999-12-"));
}

TEST(ProfileName, ContentDisposition) {
  struct Case {
    std::string value;
    std::string name;
  } cases[] = {
      {"attachment; filename=订阅A.yaml", "订阅A"},
      {"attachment; filename=\"订阅A.yaml\"", "订阅A"},
      {"attachment; filename=pro.yaml; size=10", "pro"},
      {"attachment; filename=pro", "pro"},
      {"attachment; filename=\"a;b.yaml\"; size=1", "a;b"},
      {"attachment; filename=\"open.yaml", "open"},
      {"inline", ""},
      {"attachment; filename*=UTF-8''x.yaml", ""},
      {"attachment; filename*=UTF-8''x.yaml; filename=y.yaml", "y"},
      {"attachment; FileName=a.b.yaml", "a.b"},
      {"attachment; filename=.yaml", ".yaml"},
      {"attachment; filename=%E8%AE%A2.yaml", "%E8%AE%A2"},
      {"attachment; filename= \"x.yaml\" ", "x"},
      {"attachment; filename=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Headers h{{"content-disposition", c.value}};
    EXPECT_EQ(profileName(h), c.name);
  }
  Headers two;
  two.emplace("Content-Disposition", "inline");
  two.emplace("Content-Disposition", "attachment; filename=late.yaml");
  EXPECT_EQ(profileName(two), "");
  EXPECT_EQ(profileName(Headers{}), "");
}

}  // namespace
}  // namespace korvale
