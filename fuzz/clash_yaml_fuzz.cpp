// The YAML list reader and its flow-mapping helpers never fail and never
// crash; every node they make is usable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/core/subscription/clash_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const korvale::Node& n : korvale::parseClashYAML(text)) {
    if (n.Server.empty() || n.Port < 1 || n.Port > 65535) std::abort();
    if (n.Protocol == "trojan" ? n.Password.empty() : n.UUID.empty()) std::abort();
  }
  korvale::parseFlowMap(text);
  for (const std::string& part : korvale::splitTopLevel(text, ',')) {
    if (part.size() > text.size() * 3) std::abort();  // U+FFFD is 3 bytes per bad byte at most
  }
  return 0;
}
