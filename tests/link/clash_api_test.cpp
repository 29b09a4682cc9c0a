// The loopback Clash API client against local HTTP servers.
#include "internal/core/link/clash_api.h"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "internal/core/base/stop_token.h"
#include "tests/support/fake_clash.h"

namespace korvale {
namespace {

using testkit::ClashAnswer;
using testkit::FakeClash;
using testkit::RefusingPort;
using testkit::SilentPort;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Parentheses choose the fill constructor: 32 times 'a', the same length and alphabet as a secret
// from the helper.
const std::string kSecret(32, 'a');
constexpr size_t kCap = 4 * 1024 * 1024;

TEST(ClashApiTest, SendsTheBearerSecretAndReturnsStatusAndBody) {
  FakeClash api(kSecret);
  auto ok = ClashGet(api.port(), "/version", kSecret, milliseconds(3000), kCap);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, R"({"version":"fake"})");
  EXPECT_FALSE(ok->Truncated);

  // A refused secret is still a complete HTTP exchange, so the result is ok and the caller has to
  // look at Status. Errors are kept for requests that got no answer.
  auto wrong = ClashGet(api.port(), "/version", "b", milliseconds(3000), kCap);
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(wrong->Status, 401);
  EXPECT_EQ(api.Authorizations(), (std::vector<std::string>{"Bearer " + kSecret, "Bearer b"}));
}

TEST(ClashApiTest, KeepsAtMostTheCapOfABody) {
  FakeClash api(kSecret);
  // The sizes surround the cap. A body of exactly kCap is whole; with one byte more, kCap bytes
  // are kept and Truncated is set. Reaching the cap is no error, so the status stays usable.
  for (size_t size : {kCap - 1, kCap, kCap + 1, 3 * kCap}) {
    SCOPED_TRACE(size);
    api.SetConnections([size](int) { return ClashAnswer{200, std::string(size, ' ')}; });
    auto r = ClashGet(api.port(), "/connections", kSecret, milliseconds(3000), kCap);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body.size(), std::min(size, kCap));
    EXPECT_EQ(r->Truncated, size > kCap);
  }
}

TEST(ClashApiTest, NeverUsesAProxyFromTheEnvironment) {
  // Every proxy variable points at a port that refuses connections: a client
  // that honoured any of them would fail.
  RefusingPort proxy;
  std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Variables that exempt hosts are removed as well, because an exemption for the loopback address
  // would let a client that honours proxies pass. The environment belongs to the process, so these
  // settings outlast this test.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(var, url.c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  FakeClash api(kSecret);
  auto r = ClashGet(api.port(), "/version", kSecret, milliseconds(3000), kCap);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Status, 200);
}

// A refused connection fails at once, a silent server only through the time limit; both must give
// the same prefix and keep the secret out of the text.
TEST(ClashApiTest, FailuresAreErrorsWithoutTheSecret) {
  RefusingPort refusing;
  SilentPort silent;
  struct Case {
    const char* name;
    int port;
    milliseconds timeout;
  } cases[] = {{"refused", refusing.port(), milliseconds(3000)},
               {"never answers", silent.port(), milliseconds(300)}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t0 = Clock::now();
    auto r = ClashGet(tc.port, "/version", kSecret, tc.timeout, kCap);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("Clash API 请求失败：", 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find(kSecret), std::string::npos);
    // The slack of 700 ms allows for a loaded machine: the silent case has to end within 1000 ms,
    // the refused one within 3700 ms.
    EXPECT_LT(took, tc.timeout + milliseconds(700));
  }
}

TEST(ClashApiTest, AStopRequestEndsAHangingRequestAtOnce) {
  SilentPort silent;
  StopSource stop;
  auto t0 = Clock::now();
  auto pending = std::async(std::launch::async, [&] {
    return ClashGet(silent.port(), "/connections", kSecret, milliseconds(3000), kCap,
                    stop.get_token());
  });
  // Gives the request time to connect and hang, so that the stop meets one in progress and not one
  // still to be sent.
  std::this_thread::sleep_for(milliseconds(100));
  stop.request_stop();
  auto r = pending.get();
  // This includes the 100 ms of sleep and stays far below the 3000 ms limit, so a request that
  // ended by timing out would fail here.
  EXPECT_LT(Clock::now() - t0, milliseconds(600));
  ASSERT_FALSE(r.ok());
  // The kind lets callers tell a requested stop from a timeout or a broken connection.
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled));
}

TEST(ClashApiTest, ConcurrentRequestsDoNotWaitForEachOther) {
  FakeClash api(kSecret);
  // The slow answer takes 4 s; a fast request that waited for it would take
  // more than 3.9 s, one that did not takes a few milliseconds (allow for a
  // loaded machine under the sanitizers).
  api.SetConnections([](int) { return ClashAnswer{200, "{}", milliseconds(4000)}; });
  // The limit of 6000 ms is above the 4000 ms delay, so the slow request itself succeeds. The
  // future needs a name: a temporary one from std::async would wait in its destructor and run the
  // requests one after the other.
  auto slow = std::async(std::launch::async, [&] {
    return ClashGet(api.port(), "/connections", kSecret, milliseconds(6000), kCap);
  });
  std::this_thread::sleep_for(milliseconds(100));
  auto t0 = Clock::now();
  auto fast = ClashGet(api.port(), "/version", kSecret, milliseconds(3000), kCap);
  EXPECT_LT(Clock::now() - t0, milliseconds(2500));
  ASSERT_TRUE(fast.ok()) << fast.error().text();
  ASSERT_TRUE(slow.get().ok());
}

TEST(ClashDelayTest, AsksForTheNamedOutboundAndReadsTheFigure) {
  FakeClash api(kSecret);
  api.SetDelay([](const FakeClash::DelayRequest&) { return ClashAnswer{200, R"({"delay":37})"}; });
  // A name and an address that would add query members if pasted in raw.
  const std::string url = "https://t.test/generate_204?a=1&timeout=1#x";
  // Pasted in raw, "&timeout=1" would become a query member of its own and "#x" would cut the
  // query off. Both values must reach the server decoded to exactly what was passed. Of the 4000
  // ms given here, 3800 are handed on to the core.
  auto ms = ClashDelay(api.port(), kSecret, "node 1&x", url, milliseconds(4000));
  ASSERT_TRUE(ms.ok()) << ms.error().text();
  EXPECT_EQ(*ms, 37);
  const auto seen = api.DelayRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].proxy, "node 1&x");
  EXPECT_EQ(seen[0].url, url);
  // The core gets less than the whole limit, so that its answer arrives in it.
  EXPECT_EQ(seen[0].timeout, "3800");
  EXPECT_EQ(api.Authorizations(), (std::vector<std::string>{"Bearer " + kSecret}));
}

// A status gets a text the user can act on, and timedOut says which failures carry the kind
// kTimedOut: the core's own 504 and an answer that misses our limit. A 200 with an unusable body
// is a failure too.
TEST(ClashDelayTest, EachFailureHasItsOwnText) {
  struct Case {
    ClashAnswer answer;
    const char* text;
    bool timedOut;
  } cases[] = {
      {{504, R"({"message":"Timeout"})"}, "测速超时", true},
      {{503, R"({"message":"An error occurred in the delay test"})"},
       "无法经由节点访问测速地址",
       false},
      {{404, R"({"message":"Resource not found"})"}, "内核中没有这个节点", false},
      {{401, ""}, "Clash API 拒绝了密钥", false},
      {{500, "oops"}, "测速失败：HTTP 500", false},
      {{200, R"({"delay":"soon"})"}, "Clash API 的测速应答无效", false},
      {{200, "not json"}, "Clash API 的测速应答无效", false},
      // The core does not answer in time: our own limit ends the request.
      {{200, R"({"delay":1})", milliseconds(2000)}, "测速超时", true},
  };
  for (const Case& c : cases) {
    FakeClash api(kSecret);
    // Capturing c by reference works because the server is declared inside the loop body and is
    // destroyed before the next case begins.
    api.SetDelay([&](const FakeClash::DelayRequest&) { return c.answer; });
    auto ms = ClashDelay(api.port(), kSecret, "proxy", "https://t.test/", milliseconds(500));
    ASSERT_FALSE(ms.ok()) << c.text;
    EXPECT_EQ(ms.error().text(), c.text);
    EXPECT_EQ(ms.error().is(ErrorKind::kTimedOut), c.timedOut) << c.text;
  }
  RefusingPort closed;
  // With the connection refused there is no status to translate, so the general request error
  // comes through with its usual prefix.
  auto refused = ClashDelay(closed.port(), kSecret, "proxy", "https://t.test/", milliseconds(500));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("Clash API 请求失败：", 0), 0u) << refused.error().text();
}

TEST(ClashTotalsTest, ReadsOnlyTheTopLevelCountersOfAConnectionsAnswer) {
  // A null error marks a body that must decode. A counter that is missing or null then reads as 0,
  // so {"uploadTotal":3} beside a connection list gives 3 up and 0 down. The largest accepted
  // value is 9223372036854775807; one more is reported as no integer instead of wrapping.
  struct Case {
    const char* body;
    int64_t up, down;   // when the answer decodes
    const char* error;  // otherwise: the error text
  } cases[] = {
      {R"({"downloadTotal":20,"uploadTotal":10,"connections":[],"memory":1})", 10, 20, nullptr},
      // Members of the listed connections carry the same names: not ours.
      {R"({"connections":[{"uploadTotal":"x","downloadTotal":{"a":1}}],"uploadTotal":3})", 3, 0,
       nullptr},
      {R"({"meta":{"uploadTotal":5},"uploadTotal":null})", 0, 0, nullptr},
      {R"({"uploadTotal":1,"uploadTotal":2})", 2, 0, nullptr},  // the last one counts
      {R"({"uploadTotal":9223372036854775807})", INT64_MAX, 0, nullptr},
      {R"({"uploadTotal":9223372036854775808})", 0, 0, "Clash API 应答的 uploadTotal 不是整数"},
      {R"({"uploadTotal":1.5,"downloadTotal":"2"})", 0, 0, "Clash API 应答的 uploadTotal 不是整数"},
      {R"({"downloadTotal":[1]})", 0, 0, "Clash API 应答的 downloadTotal 不是整数"},
      {R"({"downloadTotal":true})", 0, 0, "Clash API 应答的 downloadTotal 不是整数"},
      {R"([{"uploadTotal":1}])", 0, 0, "Clash API 应答不是有效的 JSON"},
      {R"(7)", 0, 0, "Clash API 应答不是有效的 JSON"},
      {R"({"uploadTotal":1,"connections":[{"id":"a")", 0, 0, "Clash API 应答不是有效的 JSON"},
      {R"({"uploadTotal":1} x)", 0, 0, "Clash API 应答不是有效的 JSON"},
      {"", 0, 0, "Clash API 应答不是有效的 JSON"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    // The whole body has to be valid JSON, even when a counter was read before the fault. An
    // answer that breaks off inside the connection list, as one cut at the cap would, therefore
    // gives an error and no partial figures.
    auto got = DecodeClashTotals(tc.body);
    if (tc.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), tc.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->uploadTotal, tc.up);
      EXPECT_EQ(got->downloadTotal, tc.down);
    }
  }
}

}  // namespace
}  // namespace korvale
