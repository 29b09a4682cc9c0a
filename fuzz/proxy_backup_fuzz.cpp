// The proxy backup file: any bytes give a list of services or an error, and a
// decoded list survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/helper/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto services = korvale::helper::decodeBackup(text);
  if (!services.ok()) return 0;
  auto back = korvale::helper::decodeBackup(korvale::helper::encodeBackup(*services));
  if (!back.ok() || *back != *services) std::abort();
  return 0;
}
