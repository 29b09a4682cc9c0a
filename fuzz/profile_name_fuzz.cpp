// Any "Content-Disposition" value gives a name no longer than itself, without
// a crash; the quota reader takes any "Subscription-Userinfo" value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/core/subscription/subscription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  korvale::Headers headers{{"Content-Disposition", value}, {"Subscription-Userinfo", value}};
  const std::string name = korvale::profileName(headers);
  if (name.size() > value.size()) std::abort();
  if (!name.empty() && value.find(name) == std::string::npos) std::abort();
  (void)korvale::parseTrafficHeader(&headers);
  return 0;
}
