// The address a delay test requests through a node, as the setting gives it.
#include <string>

#include <gtest/gtest.h>

#include "internal/core/latency/latency.h"
#include "internal/core/model/models.h"

namespace korvale {
namespace {

TEST(LatencyTestURL, OnlyHttpsAddressesWithAHost) {
  constexpr const char* kRefused = "测速地址必须是以 https:// 开头的网址";
  struct Case {
    std::string setting;
    std::string want;  // the address, or the error text
    bool ok;
  } cases[] = {
      {"", kDefaultLatencyTestURL, true},
      {" \t\n", kDefaultLatencyTestURL, true},
      {"  https://cp.example.org/generate_204 ", "https://cp.example.org/generate_204", true},
      {"HTTPS://CP.example.org", "https://CP.example.org/", true},
      {"https://[2001:db8::1]:8443/204?a=1", "https://[2001:db8::1]:8443/204?a=1", true},
      // the core would send a plain-HTTP test elsewhere, and nothing is guessed
      {"http://cp.example.org/generate_204", kRefused, false},
      {"cp.example.org/generate_204", kRefused, false},
      {"ftp://cp.example.org/", kRefused, false},
      {"https://", kRefused, false},
      {"not a url", kRefused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto got = NormalizeLatencyTestURL(c.setting);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().text());
    EXPECT_EQ(got.ok() ? *got : got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace korvale
