// Whatever a state file holds, loading it must not crash, and a file that
// loads must save to a text that loads to the same state.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/core/model/model_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = korvale::DecodeStateFile(text);
  if (!state.ok()) return 0;
  std::string saved = korvale::EncodeStateFile(*state);
  auto again = korvale::DecodeStateFile(saved);
  if (!again.ok() || korvale::EncodeStateFile(*again) != saved) std::abort();
  return 0;
}
