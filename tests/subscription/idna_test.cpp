// Host names with non-ASCII labels in their ASCII form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/core/subscription/idna.h"

namespace korvale {
namespace {

// `n` different ideographs: far more than 63 bytes once encoded.
std::string manyIdeographs(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const int cp = 0x4E00 + i * 37;
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(HostToASCII, Labels) {
  struct Case {
    std::string host;
    std::optional<std::string> ascii;
  } cases[] = {
      // Unchanged: names, addresses, bracketed IPv6.
      {"sub.example.com", "sub.example.com"},
      {"Sub.Example.COM", "Sub.Example.COM"},
      {"203.0.113.7", "203.0.113.7"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"", ""},
      // RFC 3492 and registry examples.
      {"例子.中国", "xn--fsqu00a.xn--fiqs8s"},
      {"例子.测试", "xn--fsqu00a.xn--0zwm56d"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"München.de", "xn--mnchen-3ya.de"},
      // Mapped before encoding, as UTS #46 says: upper case of any script,
      // full-width letters and stops from a Chinese keyboard, NFC.
      {"BÜCHER.de", "xn--bcher-kva.de"},
      {"例子.ＣＯＭ", "xn--fsqu00a.com"},
      {"Sub.例子.COM", "sub.xn--fsqu00a.com"},
      {"bu\xcc\x88"
       "cher.example",
       "xn--bcher-kva.example"},  // u + combining diaeresis
      {"例子｡中国", "xn--fsqu00a.xn--fiqs8s"},
      {"faß.de", "xn--fa-hia.de"},  // nontransitional: ß stays ß
      {"sub.例子.com", "sub.xn--fsqu00a.com"},
      // Ideographic full stops separate labels.
      {"例子。中国", "xn--fsqu00a.xn--fiqs8s"},
      {"例子．中国", "xn--fsqu00a.xn--fiqs8s"},
      // Not valid UTF-8, or a label DNS cannot carry.
      {"bad\xff.example", std::nullopt},
      {"\xe4\xbe.example", std::nullopt},
      {manyIdeographs(30) + ".example", std::nullopt},
      {"-bad.例子.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostToASCII(c.host), c.ascii);
  }
}

}  // namespace
}  // namespace korvale
