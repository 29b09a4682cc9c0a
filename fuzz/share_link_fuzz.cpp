// The links of Shadowsocks, VMess, Hysteria2 and TUIC: whatever follows the
// scheme, a reader either refuses the link or gives a node of the shape the
// rest of the system relies on. The first byte chooses the scheme; for VMess
// the rest is also given as base64, so that its JSON reader sees the bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/node_checks.h"
#include "internal/core/base/text_util.h"
#include "internal/core/subscription/hysteria2_link.h"
#include "internal/core/subscription/shadowsocks_link.h"
#include "internal/core/subscription/share_links.h"
#include "internal/core/subscription/tuic_link.h"
#include "internal/core/subscription/vmess_link.h"

namespace {

using korvale::Node;

void Expect(const std::optional<Node>& n, const char* protocol) {
  if (!n) return;
  korvale::fuzzcheck::Check(n->Protocol == protocol);
  korvale::fuzzcheck::CheckNode(*n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      Expect(korvale::parseShadowsocksURI("ss://" + rest), "shadowsocks");
      break;
    case 1:
      Expect(korvale::parseShadowsocksURI("ss://" + korvale::base64Encode(rest)), "shadowsocks");
      break;
    case 2:
      Expect(korvale::parseVmessURI("vmess://" + korvale::base64Encode(rest)), "vmess");
      break;
    case 3:
      Expect(korvale::parseVmessURI("vmess://" + rest), "vmess");
      break;
    case 4:
      Expect(korvale::parseHysteria2URI("hy2://" + rest), "hysteria2");
      break;
    default:
      Expect(korvale::parseTuicURI("tuic://" + rest), "tuic");
  }
  // The same text as a list, through the scheme table.
  const std::string line = std::string(data[0] % 2 ? "hysteria2://" : "ss://") + rest;
  for (const Node& n : korvale::parsePlainText(line)) korvale::fuzzcheck::CheckNode(n);
  return 0;
}
