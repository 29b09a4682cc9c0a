// The control socket's request line: any bytes give a request or an error,
// and a decoded request of a known command survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/core/link/helper_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = korvale::DecodeHelperRequest(line);
  // An unknown command decodes to none, for the server's "未知命令"; only
  // the client's commands are ever encoded.
  if (!req.ok() || !req->Cmd) return 0;
  std::string again = korvale::EncodeHelperRequest(*req);
  if (again.find('\n') != std::string::npos) std::abort();  // one line on the wire
  auto back = korvale::DecodeHelperRequest(again);
  if (!back.ok() || back->Cmd != req->Cmd || back->Node != req->Node ||
      back->Settings != req->Settings || back->Group != req->Group) {
    std::abort();
  }
  return 0;
}
