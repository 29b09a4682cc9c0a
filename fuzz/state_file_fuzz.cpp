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
  std::string saved = korvale::EncodeStateFile(state->State);
  auto again = korvale::DecodeStateFile(saved);
  // A saved file is of the current form: nothing in it to bring up to date.
  if (!again.ok() || again->OlderForm || korvale::EncodeStateFile(again->State) != saved) {
    std::abort();
  }
  return 0;
}
